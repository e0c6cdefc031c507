"""The SQL fuzz texts through the Python entries: query (without and with parameters, a list
of floats and a numpy array among them), prepare then query_prepared, explain (also with
analyze), show and execute. The texts are the C++ fuzz tests' seeds and pieces (read from
their header), as they are, assembled or mutated. Each entry answers or raises OSError,
TypeError or ValueError; a PanicException or a crash is a fault. The texts run in a child
process, so that a crash fails this test with the text and the entry that ended it.

Seeded, BATCHES batches (QV_FUZZ_SECONDS=<n> soaks n seconds; QV_FUZZ_SEED picks the seed)."""
import json
import os
import pathlib
import random
import re
import subprocess
import sys
from case_rounds import rounds

SEED = int(os.environ.get("QV_FUZZ_SEED", "20261216"))
BATCHES = 16
SHAPES = pathlib.Path(__file__).parent.parent / "cpp" / "sql" / "fuzz_shapes.h"

# Aimed at the entries: parameter numbers around the prepared bound, vectors of another
# length or beyond float range, leading comments, the view statements.
ENTRY_PIECES = ["$65535", "$65536", "$4294967297", "$18446744073709551615", "[1.0, 0.0, 0.0]",
                "[1000000000000000000000000000000000000000, 0]", "/* c */", "-- c\n",
                "CREATE MATERIALIZED VIEW v AS", "REFRESH VIEW v", "VECTOR_NEAR(e, $1, 2)"]


def shape_lists():
    """name -> texts of each list in the header, its C++ string literals decoded."""
    lists = {}
    text = SHAPES.read_text(encoding="utf-8")
    for m in re.finditer(r"inline const std::vector<std::string>& (\w+)\(\) \{\n"
                         r"  static const std::vector<std::string> texts = \{\n(.*?)\n  \};",
                         text, re.S):
        items = []
        # An item is one or more adjacent literals, ended by a comma.
        for item in re.finditer(r'((?:"(?:[^"\\]|\\.)*"\s*)+),', m.group(2)):
            raw = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', item.group(1)))
            items.append(raw.encode("utf-8").decode("unicode_escape").encode("latin-1")
                         .decode("utf-8", "replace"))
        lists[m.group(1)] = items
    return lists


def texts(rng, n):
    lists = shape_lists()
    seeds = [t for name, ts in lists.items() if name.endswith("seeds") for t in ts]
    pieces = [t for name, ts in lists.items() if not name.endswith("seeds") for t in ts]
    pieces += ENTRY_PIECES
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.2:
            out.append(rng.choice(seeds))
        elif r < 0.4:
            out.append(" ".join(rng.choice(pieces) for _ in range(rng.randint(1, 14))))
        else:
            s = rng.choice(seeds)
            for _ in range(rng.randint(1, 4)):
                at = rng.randint(0, len(s))
                edit = rng.randrange(4)
                if edit == 0:
                    s = s[:at] + chr(rng.randint(1, 127)) + s[at:]
                elif edit == 1:
                    s = s[:at] + s[at + rng.randint(1, 6):]
                elif edit == 2:
                    s = s[:at] + " " + rng.choice(pieces) + " " + s[at:]
                else:
                    s = s[:at] + s[at:at + rng.randint(1, 12)] + s[at:]
            out.append(s)
    return out


CHILD = r"""
import json, sys
from quorvel import DB
texts = json.load(open(sys.argv[1]))
try:
    import numpy as np
    vector = np.array([1.0, 0.0])
except ImportError:
    vector = [1.0, 0.0]
params = ["people/ali", 3, [1.0, 0.0], None, "a/1", True]

def fresh():
    db = DB()
    db.put("people/ali", '{"_collection":"people","name":"Ali","age":30,"a":[1,"x"]}')
    db.put("people/bo", '{"_collection":"people","name":"Bo","age":25}')
    db.link("people/ali", "people/bo", "KNOWS")
    for i in range(5):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "n": i, "body": f"quick fox {i}"}))
        db.put_vector(f"d/{i}", "e", [float(i), 1.0 - i / 5])
    db.execute("CREATE INDEX ON d USING hnsw (e)")
    return db

entries = {
    "query": lambda db, t: db.query(t),
    "query with parameters": lambda db, t: db.query(t, params),
    "query with a vector": lambda db, t: db.query(t, [vector]),
    "prepare and query_prepared": lambda db, t: db.query_prepared(db.prepare(t), params),
    "prepare and query_prepared a vector": lambda db, t: db.query_prepared(db.prepare(t), [[0.5, 0.5]]),
    "explain": lambda db, t: db.explain(t),
    "explain analyze": lambda db, t: db.explain(t, analyze=True),
    "show": lambda db, t: db.show(t),
    "execute": lambda db, t: db.execute(t),
    "execute with parameters": lambda db, t: db.execute(t, params),
}
db = fresh()
answered = 0
for i, t in enumerate(texts):
    if i % 100 == 0:
        db.close()
        db = fresh()
    for name, run in entries.items():
        print(json.dumps([i, name]), flush=True)
        try:
            run(db, t)
            answered += 1
        except (OSError, TypeError, ValueError):
            pass
        except BaseException as e:
            print(json.dumps(["fault", i, name, f"{type(e).__name__}: {e}"]), flush=True)
            sys.exit(3)
print(json.dumps(["answered", answered]), flush=True)
"""


def test_fuzz_texts_through_every_python_entry(tmp_path):
    rng = random.Random(SEED)
    env = dict(os.environ)
    batches = answered = 0
    for batches in rounds(BATCHES, "QV_FUZZ_SECONDS"):
        batch = texts(rng, 300)
        path = tmp_path / f"texts{batches}.json"
        path.write_text(json.dumps(batch))
        done = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True,
                              text=True, env=env, timeout=600)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        last = lines[-1] if lines else None
        if done.returncode != 0:
            if last and last[0] == "fault":
                _, i, name, error = last
                raise AssertionError(f"{name} ended in {error}\n  for: {batch[i]!r}")
            where = f"{last[1]} of {batch[last[0]]!r}" if last else "the start"
            raise AssertionError(f"the process ended ({done.returncode}) in {where}\n"
                                 f"{done.stderr[-2000:]}")
        assert last[0] == "answered"
        answered += last[1]
    # The texts reach answers, not only refusals.
    assert answered >= 100 * (batches + 1), (answered, batches + 1)
