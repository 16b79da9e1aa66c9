"""zarvo-run, the command behind the README's run command."""
import hashlib
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SAMPLES = [os.path.join(ROOT, "samples", name) for name in ("chat_request.json", "article.txt")]


def run_cli(*args):
    env = dict(os.environ)
    # zarvo_cli is installed with the package; from a source tree it is found under python/.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), os.path.join(ROOT, "python")]))
    return subprocess.run([sys.executable, "-m", "zarvo_cli.run", *args], capture_output=True, text=True,
                          timeout=60, env=env)


def test_prints_the_digest_of_each_sample(tmp_path):
    proc = run_cli("--index", str(tmp_path), *SAMPLES)
    assert proc.returncode == 0, proc.stderr
    for path in SAMPLES:
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        assert f"sha256                {digest}" in proc.stdout
        assert os.path.exists(tmp_path / f"{digest}.ccqf")
    assert "JSON values kept      4" in proc.stdout
    assert "dqz_nmers_pri" in proc.stdout


def test_missing_file_is_reported():
    proc = run_cli("/nonexistent/file.txt")
    assert proc.returncode == 1
    assert "Path does not exist or is not a file: /nonexistent/file.txt" in proc.stderr
