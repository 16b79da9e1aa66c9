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
