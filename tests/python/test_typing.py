"""Typed surface of the installed modules: inspect.signature, the shipped stubs and mypy."""
import ast
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import pyzarvo
import rkcqf
import zarvo_guard

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "typing_examples")
MODULES = {"pyzarvo": pyzarvo, "rkcqf": rkcqf, "zarvo_guard": zarvo_guard}


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_tree(module):
    path = os.path.join(os.path.dirname(module.__file__), f"{module.__name__}-stubs", "__init__.pyi")
    with open(path) as f:
        return ast.parse(f.read())


def stub_functions(tree):
    """{qualified name: ast function} for the stub's functions and class methods."""
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = node
        elif isinstance(node, ast.ClassDef):
            out[node.name] = node
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out[f"{node.name}.{item.name}"] = item
    return out


def runtime_callables():
    """(module, qualified name, object) for every function and method the modules register."""
    for module_name, module in MODULES.items():
        for name in sorted(public(dir(module))):
            obj = getattr(module, name)
            if isinstance(obj, type):
                for member in sorted(public(vars(obj))):
                    value = vars(obj)[member]
                    if not isinstance(value, property):
                        yield module_name, f"{name}.{member}", getattr(obj, member)
                yield module_name, f"{name}.__init__", obj.__init__
            else:
                yield module_name, name, obj


CALLABLES = list(runtime_callables())
# Classes whose objects only the library makes: no constructor in the stubs.
MADE_BY_THE_LIBRARY = {"DqzResults", "GuardPart", "GuardStream"}


@pytest.mark.parametrize("module_name,name,obj", CALLABLES, ids=[f"{m}.{n}" for m, n, _ in CALLABLES])
def test_signature_of_every_function_and_method_matches_the_stub(module_name, name, obj):
    signature = inspect.signature(obj)
    stub = stub_functions(stub_tree(MODULES[module_name])).get(name)
    if stub is None:
        cls = getattr(MODULES[module_name], name.split(".")[0])
        assert name.endswith("__init__") and (cls.__name__ in MADE_BY_THE_LIBRARY or issubclass(cls, Exception)), \
            f"{name} missing from the stub"
        return
    args = stub.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    expected = [(a.arg, d is not None, None if d is None else ast.literal_eval(d)) for a, d in zip(positional, defaults)]
    expected += [(a.arg, d is not None, None if d is None else ast.literal_eval(d))
                 for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    got = [(p.name, p.default is not inspect.Parameter.empty,
            None if p.default is inspect.Parameter.empty else p.default) for p in signature.parameters.values()]
    assert got == expected


@pytest.mark.parametrize("function", [n for m, n, _ in CALLABLES if m == "pyzarvo" and "." not in n])
def test_module_functions_keep_their_text_signatures(function):
    obj = getattr(pyzarvo, function)
    first_doc_line = obj.__doc__.splitlines()[0]
    assert f"{function}{inspect.signature(obj)}" == first_doc_line
    assert all(p.default is None for p in inspect.signature(obj).parameters.values()
               if p.default is not inspect.Parameter.empty and p.kind is not inspect.Parameter.KEYWORD_ONLY)


def test_bound_methods_leave_out_self(tmp_path):
    cqf = rkcqf.PyCQF()
    assert str(inspect.signature(cqf.read_file)) == "(filename: 'str', _read_only: 'bool') -> 'None'"
    assert list(inspect.signature(rkcqf.PyCQF.read_file).parameters) == ["self", "filename", "_read_only"]
    assert list(inspect.signature(rkcqf.PyCQF.with_config).parameters)[0] == "key_bits"
    assert list(inspect.signature(rkcqf.PyCQF).parameters) == []


@pytest.mark.parametrize("module_name", sorted(MODULES))
def test_stub_declares_exactly_the_public_names(module_name):
    module = MODULES[module_name]
    tree = stub_tree(module)
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):  # re-exports: `from m import X as X`
            declared.update(a.asname for a in node.names if a.asname == a.name)
    assert public(declared) == public(dir(module))
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            members = public({i.name for i in node.body if isinstance(i, ast.FunctionDef)})
            assert members == public(vars(getattr(module, node.name)))


def readme_examples():
    """The README's Python examples, one module each."""
    with open(os.path.join(HERE, "..", "..", "README.md")) as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.M | re.S)


def mypy_errors(tmp_path):
    """{file name: {line: message}} of mypy --strict over the examples (the README's included), run
    outside the tree."""
    for name in ("uses_every_function.py", "wrong_calls.py"):
        shutil.copy(os.path.join(EXAMPLES, name), tmp_path / name)
    readme = [f"readme_{i}.py" for i, _ in enumerate(readme_examples())]
    for name, code in zip(readme, readme_examples()):
        (tmp_path / name).write_text(code)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), "uses_every_function.py", "wrong_calls.py",
                           *readme],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    errors = {}
    for match in re.finditer(r"^(\S+\.py):(\d+): error: (.*)$", proc.stdout, re.M):
        errors.setdefault(match[1], {})[int(match[2])] = match[3]
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    return errors, proc.stdout


@pytest.mark.slow
def test_mypy_strict_accepts_correct_use_and_reports_every_wrong_call(tmp_path):
    pytest.importorskip("mypy")
    errors, output = mypy_errors(tmp_path)
    assert "uses_every_function.py" not in errors, output
    assert len(readme_examples()) >= 2 and not any(name.startswith("readme_") for name in errors), output
    with open(os.path.join(EXAMPLES, "wrong_calls.py")) as f:
        marked = {i for i, line in enumerate(f, 1) if line.rstrip().endswith("# wrong")}
    assert set(errors.get("wrong_calls.py", {})) == marked, output
    assert "mime_tpe" in errors["wrong_calls.py"][min(marked)]
