"""ZARVO_DIAGNOSTICS: where the library's lines go (read once, at import, so each case runs in a
fresh interpreter)."""
import json

import pytest

from conftest import run_python

OFFLINE = "[INFO] No API credentials provided via parameters or environment variables"
NO_FILE = "rkcqf.CQF.close_file: CQF has no file_path, nothing to close"

# Configures offline 1 + `count` times (three pyzarvo lines each, partly printed on the configuration's
# runtime threads) with an unbound pyzarvo.Index closed after each (a line of the index), then
# closes `burst` more times in a row and an unbound rkcqf.PyCQF once; writes what the loggers
# received to the file named `out`.
SCRIPT = """
import json, logging
import pyzarvo, rkcqf

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
for name in ("pyzarvo", "rkcqf"):
    logging.getLogger(name).addHandler(Keep())
    logging.getLogger(name).setLevel(logging.DEBUG)

pyzarvo.configure()
for _ in range({count}):
    pyzarvo.configure()
    pyzarvo.Index().close_file()
index = pyzarvo.Index()
for _ in range({burst}):
    index.close_file()
pyzarvo.configure()
rkcqf.PyCQF().close_file()
with open({out!r}, "w") as f:
    json.dump(records, f)
"""

CONFIGURE_LINES = [
    "[INFO] No API credentials provided via parameters or environment variables (DQZ_API_KEY, DQZ_ZARVO_HOST). "
    "Operating in offline mode with default configuration.",
    "[INFO] OBO initialization skipped (enableOBO=false)",
    "[INFO] OBO is disabled in configuration, skipping initialization",
]


def run(tmp_path, mode, count=1, burst=1):
    out = tmp_path / "records.json"
    env = {"ZARVO_DIAGNOSTICS": mode} if mode else {}
    proc = run_python(SCRIPT.format(count=count, burst=burst, out=str(out)), timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    with open(out) as f:
        return proc, json.load(f)


@pytest.mark.parametrize("mode,on_stdout,on_stderr", [
    (None, [OFFLINE, NO_FILE], []),
    ("stdout", [OFFLINE, NO_FILE], []),
    ("stderr", [], [OFFLINE, NO_FILE]),
    ("off", [], []),
    ("logging", [], []),
])
def test_lines_go_where_the_mode_says(tmp_path, mode, on_stdout, on_stderr):
    proc, records = run(tmp_path, mode)
    for text in (OFFLINE, NO_FILE):
        assert (text in proc.stdout) == (text in on_stdout)
        assert (text in proc.stderr) == (text in on_stderr)
    assert (records != []) == (mode == "logging")


def logged(line):
    """A line as logging receives it: its level name left to the record."""
    return line.removeprefix("[INFO] ")


def test_logging_mode_keeps_order_loggers_levels_and_text(tmp_path):
    count = 200
    proc, records = run(tmp_path, "logging", count=count, burst=0)
    configure = [["pyzarvo", "INFO", logged(line)] for line in CONFIGURE_LINES]
    no_file = [["rkcqf", "INFO", NO_FILE]]
    assert records == configure + (configure + no_file) * count + configure + no_file


def test_logging_mode_collapses_a_burst_of_identical_lines_with_its_count(tmp_path):
    proc, records = run(tmp_path, "logging", count=0, burst=5000)
    seen = 0
    for name, level, message in records:
        if message == NO_FILE:
            seen += 1
        elif message.startswith("(previous message repeated "):
            assert name == "rkcqf"
            seen += int(message.split()[3])
    assert seen == 5000 + 1  # the burst and the PyCQF line
    assert records[:len(CONFIGURE_LINES)] == [["pyzarvo", "INFO", logged(line)] for line in CONFIGURE_LINES]
    assert sum(1 for r in records if r[2] == NO_FILE) < 100


def test_logging_mode_works_in_a_forked_child(tmp_path):
    # The thread that hands lines to logging stays in the parent at a fork: the child must start
    # its own, or every call that flushes the lines waits for one that never comes.
    out = tmp_path / "child.json"
    proc = run_python(f"""
        import json, logging, os, time
        import pyzarvo
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("pyzarvo").addHandler(Keep())
        logging.getLogger("pyzarvo").setLevel(logging.DEBUG)
        pyzarvo.configure()
        pid = os.fork()
        if pid == 0:
            start = time.monotonic()
            for _ in range(3):
                pyzarvo.configure()
            with open({str(out)!r}, "w") as f:
                json.dump([time.monotonic() - start, records], f)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        """, timeout=60, env={"ZARVO_DIAGNOSTICS": "logging"})
    assert proc.returncode == 0, proc.stderr
    with open(out) as f:
        seconds, records = json.load(f)
    assert seconds < 1.0, seconds  # each configure waited up to 1 s for the parent's drainer before
    # The parent's configure before the fork, then the child's three, each line once per call.
    assert [records.count(logged(line)) for line in CONFIGURE_LINES] == [4, 4, 4], records
