import os
import subprocess
import sys
import textwrap

import pytest

import pyzarvo

# Keep the tests offline and independent of the developer's environment.
for name in ("DQZ_API_KEY", "DQZ_ZARVO_HOST", "ENABLE_OBO", "CQF_ENABLE_CQF", "TMPDIR_OVERRIDE"):
    os.environ.pop(name, None)


@pytest.fixture
def configured():
    """pyzarvo configured offline with the built-in defaults."""
    assert pyzarvo.configure() is True
    yield pyzarvo


# The service client's request parameters when configure never set them.
REQUEST_DEFAULTS = {"timeout_secs": 10, "max_retries": 10, "initial_backoff": 1.0, "backoff_factor": 1.5}


@pytest.fixture
def configured_with(monkeypatch):
    """Configures pyzarvo for one test: `configured_with(override, env={...}, **arguments)` sets the
    environment variables, calls configure(config_override=override, **arguments) and returns
    pyzarvo. It may be called several times. Afterwards the variables are restored and pyzarvo is
    configured again with the built-in defaults; request parameters the test changed (they stay
    with the process-wide service client) are set back to theirs."""
    changed = set()

    def configure(override=None, env=None, **arguments):
        for name, value in (env or {}).items():
            monkeypatch.setenv(name, value)
        changed.update(name for name in arguments if name in REQUEST_DEFAULTS)
        assert pyzarvo.configure(config_override=override, **arguments) is True
        return pyzarvo
    yield configure
    monkeypatch.undo()
    pyzarvo.configure(**{name: REQUEST_DEFAULTS[name] for name in changed})


def run_python(code: str, timeout: float = 30, env=None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (for process-wide state such as 'not configured')."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)


class FakeService:
    """A running tests/support/fake_service.py, scriptable through its control interface."""

    def __init__(self, proc, port, control_port, tls_dir=None):
        self.proc = proc
        self.port = port
        self.control = f"http://127.0.0.1:{control_port}"
        self.url = f"{'https' if tls_dir else 'http'}://127.0.0.1:{port}"
        self.tls_dir = tls_dir

    def _call(self, method, path, body=None):
        import json
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            text = resp.read()
        return json.loads(text) if text else None

    def add_rules(self, *rules):
        self._call("POST", "/_control/rules", list(rules))

    def reset(self):
        self._call("POST", "/_control/reset", {})

    def requests(self, path_prefix=""):
        return [r for r in self._call("GET", "/_control/requests") if r["path"].startswith(path_prefix)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def start_fake_service(api_key=None, tls_dir=None):
    here = os.path.dirname(os.path.abspath(__file__))
    script = os.path.join(here, "..", "support", "fake_service.py")
    args = [sys.executable, script, "--port", "0"]
    if api_key:
        args += ["--api-key", api_key]
    if tls_dir:
        args += ["--tls-dir", str(tls_dir)]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "READY", f"fake service did not start: {line}"
    return FakeService(proc, int(line[1]), int(line[2]), tls_dir)


@pytest.fixture(scope="session")
def fake_service():
    # One service for the whole session: once a test has pointed the process-wide service client
    # at it, every later configure() fetches its document from here, so it must stay up.
    service = start_fake_service(api_key="test-key")
    yield service
    service.stop()


class PgServer:
    """A PostgreSQL server for the OBO tests, with the reference functions loaded."""

    def __init__(self, host, port, user, password, database, directory=None):
        self.host, self.port, self.user, self.password, self.database = host, port, user, password, database
        # The server's directory and log, when this session started the server itself.
        self.directory = directory
        self.log_path = os.path.join(directory, "server.log") if directory else None

    def env(self):
        """The variables through which pyzarvo reaches this server."""
        return {"POSTGRES_HOST": self.host, "POSTGRES_PORT": self.port, "POSTGRES_USER": self.user,
                "POSTGRES_PASSWORD": self.password, "POSTGRES_DATABASE": self.database}

    def sql(self, statements: str) -> str:
        """Runs SQL through psql over TCP; returns its unaligned, tuples-only output."""
        proc = subprocess.run(
            ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.host, "-p", self.port,
             "-U", self.user, "-d", self.database, "-c", statements],
            capture_output=True, text=True, timeout=30,
            env=dict(os.environ, PGPASSWORD=self.password, PGCONNECT_TIMEOUT="10"))
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    def down(self):
        """Stops the server (cutting every session); up() starts it again on the same port."""
        subprocess.run([PG_SCRIPT, "down", self.directory], check=True, capture_output=True, timeout=60)

    def up(self):
        subprocess.run([PG_SCRIPT, "up", self.directory], check=True, capture_output=True, timeout=60)

    def reset(self):
        """Forgets every decision and original call."""
        self.sql("TRUNCATE obo_nmer_owner, obo_original_call")


PG_VARIABLES = ("PGTEST_HOST", "PGTEST_PORT", "PGTEST_USER", "PGTEST_PASSWORD", "PGTEST_DATABASE")


PG_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pg-test-server.sh")


def start_pg_server(*options):
    """A throwaway server with the reference functions loaded; skips the test when none can start."""
    sql = os.path.join(os.path.dirname(PG_SCRIPT), "..", "sql", "obo_reference.sql")
    proc = subprocess.run([PG_SCRIPT, "start", "--load-sql", sql, *options],
                          capture_output=True, text=True, timeout=180)
    if proc.returncode != 0:
        pytest.skip(f"no PostgreSQL server for the OBO tests: {proc.stderr.strip()[-500:]}")
    directory = next(line.split("=", 1)[1].strip("'") for line in proc.stdout.splitlines()
                     if line.startswith("export PGTEST_DIR="))
    settings = {}
    with open(os.path.join(directory, "conn.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            settings[key] = value
    return PgServer(*(settings[name] for name in PG_VARIABLES), directory=directory)


def stop_pg_server(server):
    subprocess.run([PG_SCRIPT, "stop", server.directory], capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def pg_server():
    """The server named by the PGTEST_* variables, or a throwaway one for this session."""
    if all(os.environ.get(name) for name in PG_VARIABLES):
        yield PgServer(*(os.environ[name] for name in PG_VARIABLES))
        return
    server = start_pg_server()
    try:
        yield server
    finally:
        stop_pg_server(server)


OBO_ON = {"dqz_genai_lib": {"processPipeline": {"enableOBO": True}}}


@pytest.fixture
def obo_env(pg_server):
    """Points pyzarvo's OBO settings at `pg_server` (or at whatever the test sets) for one test.

    Yields the dict of variables to set; the test calls configure itself. Afterwards the
    environment is restored and pyzarvo configured again with OBO off."""
    names = ("POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DATABASE",
             "DQZ_POSTGRES_HOST", "DQZ_POSTGRES_PORT", "DQZ_POSTGRES_USER", "DQZ_POSTGRES_PASSWORD",
             "DQZ_POSTGRES_DATABASE", "ENABLE_OBO")
    saved = {name: os.environ.get(name) for name in names}
    for name in names:
        os.environ.pop(name, None)
    pg_server.reset()
    os.environ.update(pg_server.env())
    try:
        yield pg_server
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        pyzarvo.configure()
