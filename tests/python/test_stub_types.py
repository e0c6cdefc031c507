"""The type stub admits what the module takes and refuses what it refuses: under
`mypy --strict`, every example and the calls below (the keys of an ANY as a list of texts,
numpy and array buffers as vectors) type-check, and data no call takes does not."""
import pathlib
import shutil
import subprocess
import sys

import quorvel

ROOT = pathlib.Path(__file__).parents[2]
STUB = ROOT / "wrappers" / "python" / "quorvel.pyi"

ACCEPTED = '''
from array import array

import numpy as np

from quorvel import DB

db = DB()
keys: list[str] = ["a", "b"]
db.query("SELECT _key FROM t WHERE _key = ANY($1)", [keys])
emb = np.zeros(4, dtype=np.float32)
db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 3)", [emb])
db.execute("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["k", emb])
db.execute("INSERT INTO t (_key, emb) VALUES ($1, $2)", ("k", memoryview(array("i", [1, 0]))))
db.put_vector("t/k", "emb", emb)
db.put_vector("t/k", "emb", [1.0, 2.0])
db.put_vector("t/k", "emb", memoryview(array("f", [1.0, 0.0])))
db.query("SELECT 1", [[1, 2.5], (3.0, None), "x", True, [["nested"]]])
'''

REFUSED = '''
from quorvel import DB

db = DB()
db.put_vector("t/k", "emb", "text")
db.query("SELECT 1", [{"a": 1}])
db.execute("SELECT 1", [object()])
'''


def mypy(tmp_path, *targets):
    # The stub as the installed package names it; its cache lives beside the build, so that
    # only the first run reads numpy's types.
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    shutil.copy(STUB, stubs / "quorvel.pyi")
    cache = pathlib.Path(quorvel.__file__).parents[1] / "mypy_cache"
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(cache), *map(str, targets)],
        capture_output=True, text=True, env={"MYPYPATH": str(stubs), "PATH": "/usr/bin:/bin"},
        timeout=240)


def test_the_examples_and_the_calls_users_make_type_check(tmp_path):
    accepted = tmp_path / "accepted.py"
    accepted.write_text(ACCEPTED)
    run = mypy(tmp_path, ROOT / "examples", accepted)
    assert run.returncode == 0, run.stdout + run.stderr


def test_what_no_call_takes_is_refused(tmp_path):
    refused = tmp_path / "refused.py"
    refused.write_text(REFUSED)
    run = mypy(tmp_path, refused)
    # By the file's name: mypy's cache, kept between runs, gives a file it finds unchanged the
    # messages and the path of the run that checked it (a second `make test` failed so).
    flagged = sorted({int(line.split(":")[1]) for line in run.stdout.splitlines()
                      if pathlib.Path(line.split(":")[0]).name == refused.name
                      and ": error:" in line})
    assert flagged == [5, 6, 7], run.stdout + run.stderr
