"""The type stubs against the runtime, and what a type checker makes of them."""
import ast
import importlib.util
import inspect
import os
import subprocess
import sys

import pytest

import qmevo

STUB = os.path.join(os.path.dirname(qmevo.__file__), "__init__.pyi")


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def test_the_stubs_name_what_the_package_has():
    tree = stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    stubbed = set(classes)
    for n in tree.body:
        if isinstance(n, ast.AnnAssign):
            stubbed.add(n.target.id)
        elif isinstance(n, ast.ImportFrom):
            stubbed.update(a.asname for a in n.names if a.asname)
        elif isinstance(n, ast.FunctionDef):
            stubbed.add(n.name)
    assert set(qmevo.__all__) <= stubbed
    # Every public member of FeatureSet, with the same parameters.
    members = {}
    for n in classes["FeatureSet"].body:
        if isinstance(n, ast.FunctionDef):
            args = n.args.args + n.args.kwonlyargs
            members[n.name] = [a.arg for a in args if a.arg not in ("self", "cls")]
        elif isinstance(n, ast.AnnAssign):
            members[n.target.id] = None
    public = {name for name in dir(qmevo.FeatureSet) if not name.startswith("_")}
    assert public == {name for name in members if not name.startswith("_")}
    for name, params in members.items():
        attr = getattr(qmevo.FeatureSet, name)
        if params is not None and callable(attr) and name != "__init__":
            runtime = [p for p in inspect.signature(attr).parameters if p not in ("self",)]
            assert runtime == params, name


def test_a_type_checker_takes_the_integer_box_for_slicing(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    snippet = tmp_path / "use.py"
    snippet.write_text(
        "import numpy as np\n"
        "import qmevo\n"
        "s = qmevo.FeatureSet.from_points(np.zeros((3, 2)), weight=0.5)\n"
        "b = s.bounding_box()\n"
        "img = np.zeros((10, 10))\n"
        "part = img[b.y:b.y + b.height, b.x:b.x + b.width]\n"
        "e = s.bounding_box_exact()\n"
        "wrong = img[e.y:e.y + e.height]\n"
    )
    env = dict(os.environ, MYPYPATH=os.path.dirname(os.path.dirname(qmevo.__file__)))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), str(snippet)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    # Only the float box's slice is refused.
    assert len(errors) == 1 and "use.py:8:" in errors[0] and "Slice index" in errors[0], run.stdout + run.stderr
