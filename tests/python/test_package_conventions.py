"""What users of a well-made package look for: one exception tree, settings that say when they are
wrong, a version, results that pickle, diagnostics that reach logging at their level."""
import asyncio
import concurrent.futures
import copy
import logging
import os
import pickle
import re
from importlib import metadata

import pytest

import pyzarvo
import rkcqf
import zarvo_errors
import zarvo_guard
from conftest import OBO_ON, run_python

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "samples", "chat_request.json")
E = zarvo_errors


def test_every_module_exports_the_one_tree():
    for module in (pyzarvo, rkcqf, zarvo_guard):
        for name in E.__all__:
            assert getattr(module, name) is getattr(E, name), (module, name)
    for name in E.__all__:
        assert issubclass(getattr(E, name), E.ZarvoError) and issubclass(getattr(E, name), RuntimeError)
    assert issubclass(E.InputTypeError, TypeError) and issubclass(E.InputValueError, ValueError)
    assert issubclass(E.InputNotFoundError, FileNotFoundError)


async def _stream(source, **kw):
    return await pyzarvo.stream_process(source, **kw)


def _not_an_index(tmp_path):
    path = tmp_path / "catalogue.parquet"
    path.write_bytes(b"PAR1" + bytes(1000))
    rkcqf.PyCQF().read_file(str(path), False)


# (mistake, call, class, text the message matches, text the note holds)
MISTAKES = [
    ("bytes as the source", lambda tmp: pyzarvo.stream_process(b"ab"), E.InputTypeError,
     r"^Input must be a generator or valid file path$", "iter([data])"),
    ("a list as the source", lambda tmp: pyzarvo.stream_process([b"a", b"b"]), E.InputTypeError,
     r"^Input must be a generator or valid file path$", "iter(chunks)"),
    ("a tuple as the source", lambda tmp: zarvo_guard.guard((b"a",), direction="request"), E.InputTypeError,
     r"^Input must be a generator or valid file path$", "iter(chunks)"),
    ("a number as the source", lambda tmp: pyzarvo.process_sha256(42), E.InputTypeError,
     r"^Input must be a generator or valid file path$", "got int"),
    ("a missing path", lambda tmp: pyzarvo.stream_process(str(tmp / "nowhere")), E.InputNotFoundError,
     r"^Path does not exist or is not a file: .*nowhere$", None),
    ("a memoryview chunk", lambda tmp: asyncio.run(_stream(iter([memoryview(b"a")]))), E.InputTypeError,
     r"'memoryview' object cannot be converted to 'PyBytes'", None),
    ("a direction with OBO off", lambda tmp: pyzarvo.stream_process(iter([b"a"]), direction="sideways"),
     E.InputValueError, r"^Invalid direction: sideways\. Must be either 'request' or 'response'$", None),
    ("zarvo_host of the wrong type", lambda tmp: pyzarvo.configure(zarvo_host=42), E.InputTypeError,
     r"^zarvo_host must be a string, list of strings, or None$", None),
    ("a negative timeout", lambda tmp: pyzarvo.configure(timeout_secs=-1), E.InputValueError,
     r"^timeout_secs must be at least 0", None),
    ("a timeout as text", lambda tmp: pyzarvo.configure(timeout_secs="5"), E.InputTypeError,
     r"^timeout_secs must be an int or None, not str$", None),
    ("a backoff that is not a number", lambda tmp: pyzarvo.configure(initial_backoff=float("nan")),
     E.InputValueError, r"^initial_backoff must be a finite number", None),
    ("an override that is not a dict", lambda tmp: pyzarvo.configure(config_override=[("a", 1)]),
     E.InputTypeError, r"^config_override must be a dict or None, not list$", None),
    ("a decision budget of 0", lambda tmp: zarvo_guard.guard(iter([b"a"]), direction="request", decision_budget=0),
     E.InputValueError, r"^decision_budget must be", None),
    ("a key width that does not fit", lambda tmp: rkcqf.PyCQF.with_config(key_bits=200), E.InputValueError,
     r"qf_init: bits_per_slot \(188 \+ 12\) must be <= 64$", None),
    ("a key width that does not fit a file",
     lambda tmp: rkcqf.PyCQF().from_hashlist_with_config(str(tmp / "i.ccqf"), [1], 200, 12), E.InputValueError,
     r"qf_init: bits_per_slot \(188 \+ 12\) must be <= 64$", None),
    ("a slot count that does not fit", lambda tmp: rkcqf.PyCQF.with_config(log2_slots=70), E.InputValueError,
     r"^rkcqf\.CQF\.new: log2 of the slot count \(70\) must be below 63$", None),
    ("an index not bound to a file", lambda tmp: rkcqf.PyCQF().metadata(), E.IndexFileError,
     r"No CQF file associated\. Bind one with from_hashlist or read_file$", None),
    ("a file that is not an index", _not_an_index, E.IndexFileError, r"is not an index file", None),
    ("a SHA-256 of the wrong length", lambda tmp: rkcqf.PyCQF().metadata(sha256_pri=b"short"), E.InputValueError,
     r"^SHA256 must be 32 bytes$", None),
]


@pytest.mark.parametrize("call, cls, message, note", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_each_mistake_raises_its_class_with_the_known_text(configured, tmp_path, call, cls, message, note):
    with pytest.raises(cls) as caught:
        call(tmp_path)
    assert re.search(message, str(caught.value)), str(caught.value)  # the message alone, notes aside
    assert isinstance(caught.value, RuntimeError)
    if note is not None:
        assert any(note in n for n in caught.value.__notes__), caught.value.__notes__


def test_direction_is_checked_the_same_with_obo_on(obo_env):
    pyzarvo.configure(config_override=OBO_ON)
    with pytest.raises(E.InputValueError, match="^Invalid direction: sideways"):
        pyzarvo.stream_process(iter([b"a"]), direction="sideways", api_user="u", api_id="a")


async def test_a_mime_type_that_is_not_a_media_type_is_said(configured, capfd):
    await pyzarvo.stream_process(iter([b"{}"]), mime_type="json")
    await pyzarvo.stream_process(iter([b"{}"]), mime_type="application/json; charset=utf-8")
    out = capfd.readouterr().out
    assert out.count("is not a media type") == 1 and '"json"' in out, out


# (what is wrong, configure's arguments, environment, text the problem line holds)
MISCONFIGURATIONS = [
    ("a misspelt key", {"config_override": {"enableOBOO": True}}, {},
     "config_override key 'enableOBOO' is not a setting (did you mean 'dqz_genai_lib.processPipeline.enableOBO'?)"),
    ("a flag given as text", {"config_override": {"dqz_genai_lib": {"processPipeline": {"enableOBO": "yes"}}}}, {},
     "'dqz_genai_lib.processPipeline.enableOBO' takes true or false, not \"yes\""),
    ("a variable's name as key", {"config_override": {"postgres_port": "abc"}}, {},
     "config_override key 'postgres_port' is not a setting"),
    ("a port that is not a number", {}, {"POSTGRES_PORT": "abc"}, "POSTGRES_PORT=\"abc\" is not a port number"),
    ("a size that is not a number", {}, {"JSON_MAX_DEPTH": "deep"}, "JSON_MAX_DEPTH=\"deep\" is not a whole number"),
    ("a flag that is neither", {}, {"ENABLE_JSON": "yes"}, "ENABLE_JSON=\"yes\" is not 1, 0, true or false"),
]


@pytest.mark.parametrize("arguments, env, problem", [m[1:] for m in MISCONFIGURATIONS],
                         ids=[m[0] for m in MISCONFIGURATIONS])
def test_a_misconfiguration_gives_one_line_and_strict_raises(configured_with, monkeypatch, capfd, arguments, env,
                                                             problem):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert pyzarvo.configure(**arguments) is True
    out = capfd.readouterr().out
    assert out.count(problem) == 1, out
    with pytest.raises(E.ConfigurationError, match="found 1 problem:") as caught:
        pyzarvo.configure(**arguments, strict=True)
    assert problem in str(caught.value)
    monkeypatch.undo()
    assert pyzarvo.configure(strict=True) is True


def test_strict_raises_for_a_database_it_cannot_reach(obo_env, monkeypatch):
    monkeypatch.setenv("POSTGRES_PASSWORD", "wrong")
    with pytest.raises(E.ConfigurationError, match="the OBO database could not be reached"):
        pyzarvo.configure(config_override=OBO_ON, strict=True)
    monkeypatch.setenv("POSTGRES_PASSWORD", obo_env.env()["POSTGRES_PASSWORD"])
    assert pyzarvo.configure(config_override=OBO_ON, strict=True) is True


def test_strict_raises_for_a_service_it_cannot_reach():
    # In a fresh interpreter: the service client, once set up, stays with the process.
    proc = run_python("""
        import pyzarvo
        try:
            pyzarvo.configure(api_key="k", zarvo_host="http://127.0.0.1:9", timeout_secs=1, max_retries=0,
                              strict=True)
        except pyzarvo.ConfigurationError as e:
            print("PROBLEMS", e.problems)
        """)
    assert proc.returncode == 0, proc.stderr
    line = next(line for line in proc.stdout.splitlines() if line.startswith("PROBLEMS"))
    assert "the service's configuration could not be fetched:" in line and "127.0.0.1:9" in line, line


def test_settings_tell_each_value_and_its_source(configured_with):
    configured_with({"dqz_genai_lib": {"maxJsonDepth": 100}}, env={"JSON_MIN_OBJECT_LENGTH": "80",
                                                                  "POSTGRES_PASSWORD": "pw-Zq81"})
    settings = pyzarvo.settings()
    assert settings["json.max_depth"]["value"] == 100 and settings["json.max_depth"]["source"] == "argument"
    assert settings["json.max_depth"]["keys"] == ["dqz_genai_lib.maxJsonDepth"]
    assert settings["json.min_object_length"] == {"value": 80, "source": "environment",
                                                  "keys": ["GLOBAL.minObjSize"],
                                                  "environment": ["JSON_MIN_OBJECT_LENGTH"]}
    assert settings["chunker.ae_window"]["source"] == "default"
    assert settings["obo.postgres_password"]["value"] == "<set>"
    assert "pw-Zq81" not in repr(settings)


def test_the_settings_document_lists_every_setting_with_its_keys_and_variables(configured):
    with open(os.path.join(HERE, "..", "..", "docs", "settings.md")) as f:
        rows = [line.split(" | ") for line in f if line.startswith("| `")]
    documented = {row[0].strip("| `"): (row[1], row[2]) for row in rows}
    settings = pyzarvo.settings()
    assert list(documented) == list(settings)
    for name, (keys, variables) in documented.items():
        assert keys == (", ".join(f"`{k}`" for k in settings[name]["keys"]) or "—"), name
        assert variables == (", ".join(f"`{v}`" for v in settings[name]["environment"]) or "—"), name


async def test_results_pickle_and_come_back_from_a_process_pool(configured):
    results = await pyzarvo.stream_process(SAMPLE, mime_type="application/json")
    assert pickle.loads(pickle.dumps(results)) == results
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        back = await asyncio.get_running_loop().run_in_executor(pool, copy.deepcopy, results)
    assert back == results and back is not results
    assert back.sha256 == results.sha256 and back.json == results.json and back.fingerprints == results.fingerprints
    state = results.__getstate__()
    for bad in (("x",) * 8, (state[0], "not a list") + state[2:], state[:6] + ({"e": [1]},) + state[7:]):
        with pytest.raises(E.InputTypeError, match="^DqzResults state: "):  # a state may come from anywhere
            type(results).__new__(type(results)).__setstate__(bad)
    other = await pyzarvo.stream_process(iter([b"other content"]))
    assert other != results
    text = repr(results)
    assert text.startswith(f"<DqzResults sha256={results.sha256.hex()[:12]}") and f"bytes={os.path.getsize(SAMPLE)}" in text


def test_version_and_docstrings():
    version = metadata.version("pyzarvo")
    for module in (pyzarvo, rkcqf, zarvo_guard):
        assert module.__version__ == version
        assert module.__doc__ and "Create the Python module" not in module.__doc__


def test_diagnostics_reach_logging_at_their_level_and_the_route_changes_at_run_time(configured, caplog):
    caplog.set_level(logging.DEBUG)
    try:
        pyzarvo.set_diagnostics("logging")
        assert os.environ["ZARVO_DIAGNOSTICS"] == "logging"
        pyzarvo.configure(config_override={"enableOBOO": True})
        asyncio.run(_stream(iter([b'{"a": tru}']), mime_type="application/json"))
        pyzarvo.configure()
    finally:
        pyzarvo.set_diagnostics("stdout")
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == "pyzarvo"]
    warnings = [(level, text) for _, level, text in records if "enableOBOO" in text or "Invalid literal" in text]
    assert len(warnings) == 2, records
    for level, text in warnings:
        assert level == logging.WARNING and "WARNING" not in text and "[" not in text[:1], text
    assert any(t.startswith("json.parser: Invalid literal") for _, t in warnings), warnings
    with pytest.raises(ValueError, match="route must be one of"):
        pyzarvo.set_diagnostics("bogus")


def test_an_unknown_route_is_said_once_on_stderr():
    proc = run_python("import pyzarvo, rkcqf, zarvo_guard", env={"ZARVO_DIAGNOSTICS": "bogus"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count('ZARVO_DIAGNOSTICS="bogus" is not one of') == 1, proc.stderr
