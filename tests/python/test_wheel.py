"""The repaired wheel is self-contained: installed into a fresh virtualenv (without this
machine's site-packages) it runs the sample job. Building it takes minutes, so this runs only
with ZARVO_LONG_TESTS=1."""
import os
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

pytestmark = [pytest.mark.wheel, pytest.mark.skipif(os.environ.get("ZARVO_LONG_TESTS") != "1",
                                                    reason="set ZARVO_LONG_TESTS=1 to build and repair the wheel")]


def test_repaired_wheel_runs_the_sample_job_in_a_fresh_venv(tmp_path):
    out = tmp_path / "dist"
    build = subprocess.run([os.path.join(ROOT, "scripts", "build-wheel.sh"), str(out)], capture_output=True,
                           text=True, timeout=1800, env=dict(os.environ, PYTHON=sys.executable))
    assert build.returncode == 0, build.stdout + build.stderr
    assert re.search(r"consistent with\s+the following platform tag:\s*\"manylinux_2_\d+_x86_64\"", build.stdout), \
        build.stdout
    [wheel] = [p for p in out.iterdir() if "manylinux" in p.name]
    names = zipfile.ZipFile(wheel).namelist()
    for library in ("libpq", "libssl", "libcrypto", "libfmt", "libidn2"):
        assert any(f"/{library}" in n for n in names if n.startswith("pyzarvo.libs/")), (library, names)
    assert "pyzarvo-stubs/__init__.pyi" in names and "rkcqf-stubs/__init__.pyi" in names

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", str(wheel)], check=True, timeout=300)
    run = subprocess.run([str(venv / "bin" / "zarvo-run"), "--index", str(tmp_path / "index"),
                          os.path.join(ROOT, "samples", "chat_request.json"),
                          os.path.join(ROOT, "samples", "article.txt")],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "JSON values kept      4" in run.stdout and "dqz_nmers_pri" in run.stdout

    # The guard module finds pyzarvo's (repaired) library and shares its runtime.
    guard = subprocess.run([str(python), "-c", (
        "import asyncio, pyzarvo, zarvo_guard\n"
        "async def main():\n"
        "    pyzarvo.configure()\n"
        "    return b''.join([p.data async for p in zarvo_guard.guard(iter([b'ab', b'cd']), direction='request')])\n"
        "print(asyncio.run(main()))")], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert guard.returncode == 0 and "b'abcd'" in guard.stdout, guard.stderr
