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


def test_widths_follow_the_configuration(tmp_path):
    pyzarvo.configure(config_override={"RKCQF": {"log2Slots": 13, "valueBits": 4}})
    try:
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
    finally:
        pyzarvo.configure()


def test_has_only_its_own_methods(configured):
    index = pyzarvo.Index()
    for name in ("with_config", "from_hashlist_with_config", "dump"):
        assert not hasattr(index, name)
    assert pyzarvo.Index.__doc__.startswith("Wrapper for PyCQF that automatically uses global configuration")


def test_errors_are_runtime_errors_with_the_wrapper_text(configured, tmp_path):
    index = pyzarvo.Index()
    with pytest.raises(RuntimeError, match="No CQF file associated"):
        index.append_hashlist([1])
    with pytest.raises(RuntimeError, match="File does not exist"):
        index.read_file(str(tmp_path / "missing.ccqf"))
    index.from_hashlist(str(tmp_path / "x.ccqf"), [5])
    with pytest.raises(ValueError, match="SHA256 must be 32 bytes"):
        index.metadata(sha256_pri=b"short")
    with pytest.raises(OverflowError):
        index.from_hashlist(str(tmp_path / "y.ccqf"), [-1])
    with pytest.raises(TypeError):
        index.from_hashlist(str(tmp_path / "y.ccqf"), ["1"])
