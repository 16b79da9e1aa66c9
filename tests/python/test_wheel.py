"""scripts/build-wheel.sh leaves one repaired wheel per supported Python, each self-contained:
installed into a fresh virtualenv of its own interpreter (without this machine's site-packages)
it passes scripts/smoke.py and runs the sample job. Building them takes a long time, so this
runs only with ZARVO_LONG_TESTS=1."""
import os
import re
import subprocess
import sys
import zipfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

pytestmark = [pytest.mark.wheel, pytest.mark.skipif(os.environ.get("ZARVO_LONG_TESTS") != "1",
                                                    reason="set ZARVO_LONG_TESTS=1 to build and repair the wheels")]


def pythons(command, *args):
    """Runs a function of scripts/lib/pythons.sh, the one list of supported versions and their
    interpreters."""
    script = f'ROOT="$1"; shift; source "$ROOT/scripts/lib/pythons.sh"; {command}'
    return subprocess.run(["bash", "-c", script, "pythons", ROOT, *args], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()


SUPPORTED = pythons('echo "${SUPPORTED_PYTHONS[@]}"').split()


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    build = subprocess.run([os.path.join(ROOT, "scripts", "build-wheel.sh"), str(out)], capture_output=True,
                           text=True, timeout=7200, env=dict(os.environ, PYTHON=sys.executable))
    assert build.returncode == 0, build.stdout[-5000:] + build.stderr[-5000:]
    # glibc 2.34 is the floor of Debian 12's libpq and OpenSSL; anything newer is a regression (a
    # symbol from a newer libstdc++ or glibc, see python/common/libstdcxx_compat.cpp).
    floors = re.findall(r"consistent with\s+the following platform tag:\s*\"manylinux_2_(\d+)_x86_64\"", build.stdout)
    assert len(floors) == len(SUPPORTED) and all(int(floor) <= 34 for floor in floors), build.stdout
    assert [p.name for p in out.glob("pyzarvo-*.tar.gz")], "no source distribution"
    return {version: [p for p in out.iterdir() if f"-cp{version.replace('.', '')}-" in p.name]
            for version in SUPPORTED}


@pytest.mark.parametrize("version", SUPPORTED)
def test_repaired_wheel_runs_in_a_fresh_venv_of_its_python(wheels, version, tmp_path):
    [wheel] = wheels[version]
    assert re.fullmatch(r"pyzarvo-[^-]+-(cp3\d+)-\1-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    for library in ("libpq", "libssl", "libcrypto", "libfmt", "libidn2"):
        assert any(f"/{library}" in n for n in names if n.startswith("pyzarvo.libs/")), (library, names)
    for stubs in ("pyzarvo-stubs", "rkcqf-stubs", "zarvo_guard-stubs"):
        assert f"{stubs}/__init__.pyi" in names, names

    venv = tmp_path / "venv"
    subprocess.run([pythons('zarvo_find_python "$1"', version), "-m", "venv", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", str(wheel)], check=True, timeout=300)
    smoke = subprocess.run([python, os.path.join(ROOT, "scripts", "smoke.py")], capture_output=True, text=True,
                           timeout=300, cwd=tmp_path)
    assert smoke.returncode == 0, smoke.stdout + smoke.stderr
    assert f"Python {version}." in smoke.stdout and str(venv) in smoke.stdout, smoke.stdout

    run = subprocess.run([str(venv / "bin" / "zarvo-run"), "--index", str(tmp_path / "index"),
                          os.path.join(ROOT, "samples", "chat_request.json"),
                          os.path.join(ROOT, "samples", "article.txt")],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "JSON values kept      4" in run.stdout and "dqz_nmers_pri" in run.stdout
