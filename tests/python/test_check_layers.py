"""scripts/check-layers.sh: the include-direction check that CI runs before building."""
import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers.sh")


def check(tree):
    return subprocess.run(["bash", SCRIPT, str(tree)], capture_output=True, text=True, timeout=30)


def test_this_checkout_has_no_upward_include():
    proc = check(ROOT)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("path, line, allowed", [
    ("config/startup.cpp", '#include "app/global_state.hpp"', False),
    ("config/global_state.hpp", '#include "obo/obo_postgres.hpp"', False),
    ("service/api.cpp", '#include "obo/obo_postgres.hpp"', False),
    ("index/cqf.cpp", '#include "config/processor_config.hpp"', False),
    ("util/output.hpp", '#include "runtime/task.hpp"', False),
    ("pipeline/stage.cpp", '#  include "app/startup.hpp"', False),
    ("runtime/gate.cpp", "#include <nanobind/nanobind.h>", False),
    ("obo/handle.cpp", "#include <Python.h>", False),
    ("app/seam.cpp", '#include "python/pyzarvo/bridge.hpp"', False),
    ("newlayer/thing.cpp", '#include "util/result.hpp"', False),
    ("obo/graph.cpp", '#include "service/endpoints.hpp"', True),
    ("pipeline/stage.cpp", '#include "obo/published_handle.hpp"', True),
    ("app/startup.cpp", '#include "pipeline/stream_pipeline.hpp"', True),
    ("config/env.cpp", '#include "util/utf8.hpp"', True),
    ("processors/json.cpp", '#include "json_literals.hpp"', True),
    ("index/qf.cpp", "#include <boost/asio.hpp>", True),
])
def test_an_include_is_judged_by_the_layers_of_both_ends(tmp_path, path, line, allowed):
    source = tmp_path / "core" / path
    source.parent.mkdir(parents=True)
    source.write_text(f"// a file\n{line}\n")
    proc = check(tmp_path)
    assert (proc.returncode == 0) == allowed, proc.stdout
    if not allowed:
        assert proc.stdout.startswith(f"core/{os.path.dirname(path)}"), proc.stdout


@pytest.mark.parametrize("path, line, allowed", [
    ("binding/bridge.cpp", '#include "pyzarvo/bindings.hpp"', False),
    ("binding/stream_run.hpp", '#include "zarvo_guard/guard_stream.hpp"', False),
    ("zarvo_guard/guard_stream.cpp", '#include "pyzarvo/client_setup.hpp"', False),
    ("rkcqf/rkcqf_module.cpp", '#include "zarvo_guard/guard_stream.hpp"', False),
    ("newroom/thing.cpp", '#include "binding/bridge.hpp"', False),
    ("zarvo_cli/app.py", "from pyzarvo._internal import helper", False),
    ("zarvo_cli/app.py", "from pyzarvo import _private_name", False),
    ("zarvo_cli/commands/scan.py", "import rkcqf.inner", False),
    ("zarvo_guard/guard_stream.cpp", '#include "binding/stream_run.hpp"', True),
    ("binding/bridge.cpp", '#include "app/global_state.hpp"', True),
    ("pyzarvo/configure.cpp", '#include "client_setup.hpp"', True),
    ("zarvo_cli/app.py", "from pyzarvo import ZarvoError, configure", True),
    ("zarvo_cli/app.py", "import zarvo_errors", True),
])
def test_python_folders_include_only_the_binding_below_them(tmp_path, path, line, allowed):
    source = tmp_path / "python" / path
    source.parent.mkdir(parents=True)
    source.write_text(f"# a file\n{line}\n" if path.endswith(".py") else f"// a file\n{line}\n")
    proc = check(tmp_path)
    assert (proc.returncode == 0) == allowed, proc.stdout
    if not allowed:
        assert proc.stdout.startswith(f"python/{path.split('/')[0]}"), proc.stdout
