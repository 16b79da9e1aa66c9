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
