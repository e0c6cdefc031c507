"""Every example runs and passes its own checks against the module under test, and ends by
saying so; the object-store example runs against its own local server whenever the server's
package is installed (as the tests install it), and skips with a line saying why otherwise."""
import ast
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).parents[2] / "examples").glob("*.py"))
HAVE_MOTO = all(importlib.util.find_spec(m) for m in ("moto", "boto3"))


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(script, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    last = done.stdout.strip().splitlines()[-1]
    if script.stem == "object_store" and not HAVE_MOTO:
        assert last.startswith("object_store: skipped: ")
    else:
        assert last == f"{script.stem}: ok"
    # Examples clean up after themselves: nothing is left in the working directory.
    assert list(tmp_path.iterdir()) == []


def test_the_object_store_example_skips_without_moto(tmp_path):
    # A Python that cannot import moto: the example must say it skips, and succeed.
    blocker = tmp_path / "block"
    blocker.mkdir()
    (blocker / "sitecustomize.py").write_text(
        "import importlib.util, sys\n"
        "_find = importlib.util.find_spec\n"
        "importlib.util.find_spec = lambda name, *a: None if name == 'moto' else _find(name, *a)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(blocker), *sys.path]))
    script = pathlib.Path(__file__).parents[2] / "examples" / "object_store.py"
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        'object_store: skipped: the local S3 server needs `pip install "moto[server]"`')


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_examples_need_only_the_module(script):
    # `make demo` installs the module and nothing else: an example imports the standard
    # library and quorvel, and the object store's client only behind its skip.
    allowed = set(sys.stdlib_module_names) | {"quorvel"}
    if script.stem == "object_store":
        allowed |= {"boto3"}
    for node in ast.walk(ast.parse(script.read_text())):
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            names = [node.module]
        else:
            continue
        assert {n.split(".")[0] for n in names} <= allowed, (script.name, names)
