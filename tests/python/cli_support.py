"""Running the command-line modules from the source tree in a fresh interpreter."""
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# zarvo_cli is installed with the package; from a source tree it is found under python/.
PYTHON_DIR = os.path.join(ROOT, "python")


def run_module(module, *args, timeout=60, env=None):
    full_env = dict(os.environ, **(env or {}))
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [PYTHON_DIR, full_env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          timeout=timeout, env=full_env)
