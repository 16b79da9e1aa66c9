"""configure(): argument handling, override conversion and the offline start-up."""
import asyncio

import pytest

import pyzarvo
from conftest import run_python


def test_offline_configure_prints_the_offline_line_once():
    proc = run_python("import pyzarvo; print(pyzarvo.configure())")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    offline = [l for l in lines if l.startswith("[INFO] No API credentials provided")]
    assert offline == ["[INFO] No API credentials provided via parameters or environment variables "
                       "(DQZ_API_KEY, DQZ_ZARVO_HOST). Operating in offline mode with default configuration."]
    assert "[INFO] OBO initialization skipped (enableOBO=false)" in lines
    assert lines[-1] == "True"


async def key_bits_in_use():
    """The chunker's key width, seen through the fingerprints it produces."""
    fps = await pyzarvo.process_ae(iter([bytes(range(256)) * 40]))
    return max(fps).bit_length()


@pytest.mark.parametrize("hosts", [None, [], ()])
async def test_no_hosts(hosts, configured_with):
    configured_with({"RKCQF": {"keyBits": 8}})
    assert await key_bits_in_use() <= 8
    assert pyzarvo.configure(zarvo_host=hosts) is True
    # The offline configuration with its defaults replaced the previous one.
    assert 8 < await key_bits_in_use() <= 32


@pytest.mark.parametrize("hosts", [3, [1], ["a", 2], b"host", {"a": 1}])
def test_bad_host_arguments(hosts):
    with pytest.raises(RuntimeError) as info:
        pyzarvo.configure(zarvo_host=hosts)
    assert str(info.value) == "zarvo_host must be a string, list of strings, or None"


@pytest.mark.parametrize("override,detail", [
    ({1: "x"}, "Dictionary key is not a string: 1"),
    ({"RKCQF": {2: 1}}, "Dictionary key is not a string: 2"),
    ({"a": float("nan")}, "Invalid float value: NaN"),
    ({"a": float("inf")}, "Invalid float value: inf"),
    ({"a": [float("-inf")]}, "Invalid float value: -inf"),
    ({"a": {1, 2}}, "Unsupported Python type: {1, 2}"),
    ({"a": object}, "Unsupported Python type: <class 'object'>"),
])
def test_override_conversion_errors(override, detail):
    with pytest.raises(RuntimeError) as info:
        pyzarvo.configure(config_override=override)
    assert str(info.value) == f"Failed to convert Python dictionary: {detail}"


async def test_override_accepts_every_json_kind(configured_with):
    override = {"x": {"none": None, "t": True, "i": -3, "u": 2**64, "f": 1.5, "s": "text",
                      "l": [1, "a", (2, 3)], "b": b"\x01\x02"},
                "RKCQF": {"keyBits": 8}}
    configured_with(override)
    # The document converted as a whole: its known key took effect.
    assert await key_bits_in_use() <= 8


@pytest.mark.parametrize("kwargs, error", [
    ({"api_key": 5}, TypeError), ({"timeout_secs": -1}, ValueError), ({"max_retries": "3"}, TypeError),
    ({"initial_backoff": "fast"}, TypeError), ({"config_override": [("a", 1)]}, TypeError),
])
def test_wrong_arguments_are_type_or_value_errors_naming_the_argument(kwargs, error):
    with pytest.raises(error, match=f"^{next(iter(kwargs))} must be"):
        pyzarvo.configure(**kwargs)


def test_request_parameters_accept_numbers():
    assert pyzarvo.configure(timeout_secs=3, max_retries=0, initial_backoff=1, backoff_factor=2.5) is True


async def test_request_parameters_take_effect(fake_service, configured_with):
    # Integers where floats are expected. An answer slower than timeout_secs times out, and a request
    # that times out is tried max_retries times in all.
    configured_with(api_key="test-key", zarvo_host=[fake_service.url], timeout_secs=1, max_retries=2,
                    initial_backoff=0, backoff_factor=2)
    fake_service.reset()
    fake_service.add_rules({"method": "POST", "path": "/v1/graph/query", "delay": 1.5, "times": None})
    r = await asyncio.wait_for(pyzarvo.stream_process(iter([bytes(range(256)) * 40])), 30)
    assert r.fingerprints and r.nmer_to_edges == {}
    assert len(fake_service.requests("/v1/graph/query")) == 2
    fake_service.reset()


def test_obo_enabled_without_database_still_configures():
    proc = run_python(
        "import pyzarvo; print(pyzarvo.configure(config_override={'dqz_genai_lib': {'processPipeline': {'enableOBO': True}}}))",
        env={"POSTGRES_HOST": "127.0.0.1", "POSTGRES_PORT": "1", "POSTGRES_PASSWORD": "p@ss/word:x"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "True"
    assert "[INFO] Initializing OBO processor with configuration" in proc.stdout
    assert "[ERROR] Failed to initialize OBO processor: " in proc.stdout
    assert "Warning: Failed to initialize OBO processor: " in proc.stdout
    assert proc.stdout.count("[ERROR] Failed to connect to PostgreSQL: ") == 1  # one handle, one attempt
    assert "p@ss/word:x" not in proc.stdout + proc.stderr
