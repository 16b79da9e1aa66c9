"""pyzarvo.Index: the index with its widths taken from the published configuration."""
import pytest

import pyzarvo
from conftest import run_python


def test_needs_configure_first():
    proc = run_python("""
        import pyzarvo
        try:
            pyzarvo.Index()
        except RuntimeError as e:
            print("ERR", e)
    """)
    assert "ERR Configuration not initialized. Call configure first." in proc.stdout, proc.stderr


def test_widths_follow_the_configuration(tmp_path, configured_with):
    configured_with({"RKCQF": {"log2Slots": 13, "valueBits": 4}})
    index = pyzarvo.Index()
    assert index.filename() == ""
    path = str(tmp_path / "i.ccqf")
    index.from_hashlist(path, [1, 2, 2])
    meta = index.metadata()
    assert (meta["key_bits"], meta["value_bits"]) == (32, 4)
    assert index.count_key_value(2, 0) == 2
    assert index.dump_hashdict() == {1: {"value": 0, "count": 1}, 2: {"value": 0, "count": 2}}
    assert index.append_hashlist([3, 3]) == 2
    assert index.close_file() is True and index.close_file() is False
    again = pyzarvo.Index()
    again.read_file(path)  # the read-only flag is optional here
    assert again.count_key_value(3, 0) == 2


def test_has_only_its_own_methods(configured):
    index = pyzarvo.Index()
    for name in ("with_config", "from_hashlist_with_config", "dump"):
        assert not hasattr(index, name)
    assert pyzarvo.Index.__doc__.startswith("Wrapper for PyCQF that automatically uses global configuration")
