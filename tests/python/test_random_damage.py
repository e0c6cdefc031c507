"""Random damage to one file of a durable directory: a flipped bit or byte, a zeroed range, a
cut, garbage appended, or the file deleted. The copy is then opened every way (read-only,
paged, writable, and writable again after a put), each in a child process so that a crash, an
abort or a hang fails the trial instead of the run. Every open is refused with an OSError
naming the damaged file, where that file is one the open cannot do without (ESSENTIAL below),
or answers every call as the undamaged directory does, or, where the file is one the open
could refuse or the payload file, raises an OSError naming the damaged file for that call.
Anything else — a refusal over a file that can be rebuilt, in the open or in a call, another
value, another exception — fails, shrunk to the smallest damage that fails the same way. A
floor of opens that answered keeps a run of refusals from passing.

The log is the exception to "as the undamaged directory": its damage may end the replay early,
so the answers may be those of any earlier point of the log (never a mix), and an early end
caused by anything but a cut or a deleted log must be announced on standard error. The
writable open may cut the log there, but only after setting aside, beside it, the bytes past
the cut whenever good frames follow the damage.

Seeded, TRIALS trials (QV_DAMAGE_SEED picks the seed; QV_DAMAGE_SECONDS=<n> soaks n seconds)."""
import json
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

from quorvel import DB
from case_rounds import rounds

SEED = int(os.environ.get("QV_DAMAGE_SEED", "20261216"))
TRIALS = 120
TRIAL_TIMEOUT = 60
SHRINK_RUNS = 24

# Files without which an open cannot answer: the graph, the catalog and the vectors live
# nowhere else, so a refusal naming them is right. The others are derived from the documents
# (text and field indexes, spatial summaries and grid, the field table's spare copies, the
# edge-metadata scratch file an open rewrites) and must be rebuilt, never refused.
ESSENTIAL = {"snapshot.json", "nodes.bin", "slugs.bin", "dict.bin", "idx.bin", "adj_fwd.bin",
             "adj_rev.bin", "collections.bin", "edgemeta.bin", "vecidx.bin"}
ESSENTIAL_PREFIXES = ("vectors_",)
# payloads.bin holds every document, but each record carries its own check: a change inside
# it damages documents, never the open. Only a file that lost bytes the snapshot points at may
# be refused.
PAYLOADS = "payloads.bin"
WAL = "wal.log"
WAL_HEADER = 8


def may_refuse(name, damage, log_start_end=0):
    """`log_start_end`: where the frame naming the log ends, in a directory whose checkpoint
    recorded that name (0 where none did)."""
    if name in ESSENTIAL or name.startswith(ESSENTIAL_PREFIXES):
        return True
    if name == PAYLOADS:
        return damage["kind"] in ("cut", "delete")
    if name == WAL:
        # A log whose header is unreadable cannot be told from another file; a log missing,
        # or damaged in the frame that names it, cannot be told from a lost one, and a lost
        # log is refused until the loss is accepted (a paged open before does not accept it).
        if damage["kind"] == "delete":
            return log_start_end > 0
        return damage["at"] < max(log_start_end, WAL_HEADER if damage["kind"] != "cut" else 0)
    return False


def log_start_end(directory):
    """Where the frame that names the log ends, when the directory's checkpoint recorded the
    log's name and the log is in the binary form; else 0."""
    path = directory / WAL
    if not (directory / "snapshot.json").exists() or not path.exists():
        return 0
    head = path.read_bytes()[:WAL_HEADER + 8]
    if len(head) < WAL_HEADER + 8 or head[:4] != b"QVWB":
        return 0
    return WAL_HEADER + 8 + int.from_bytes(head[WAL_HEADER + 4:WAL_HEADER + 8], "little")


def names_file(message, name):
    return name in message or (name == "snapshot.json" and "snapshot" in message)


# ---- the directory ----

# Longer than a 16-bit length, in words short enough for every text index to store: a single
# word past 65,535 bytes keeps the BM25 files from being written at all, and their damage
# from being tried.
LONG_TEXT = "long river " + "y" * 60000 + " " + "y" * 10000 + " end"
BIG = 123456789012345678901234567890


def person(i):
    d = {"_collection": "people", "name": f"n{i}", "age": 20 + i,
         "bio": ("river stone", "mountain lake", "river delta")[i % 3] + " x" * (i % 4),
         "f": i / 3, "neg": -i * 1000003, "ok": i % 2 == 0, "none": None,
         "tags": [i, "s", {"k": i, "deep": [True, None]}], "esc": f"tab\there \u00e9 \"{i}\""}
    if i % 2 == 0:
        d["geometry"] = {"type": "Point", "coordinates": [2.0 + i / 10, 48.0 + i / 20]}
    if i == 7:
        d["bio"] = LONG_TEXT
    if i == 9:
        d["huge"] = BIG
    return d


# The writes after the checkpoint, each one only the log holds; the answers after each one are
# the states a damaged log may fall back to.
LOGGED = [
    lambda db: db.put("people/p30", json.dumps({"_collection": "people", "name": "n30",
                                               "age": 55, "bio": "river late"})),
    lambda db: db.link_meta("people/p30", "people/p1", "knows", json.dumps({"w": 30})),
    lambda db: db.put_vector("people/p30", "emb", [3.0, 0.5, 0.25]),
    # A field the checkpoint never saw: its whole file is written after it.
    lambda db: db.put_vector("people/p2", "aux", [0.5, -2.0]),
    lambda db: db.execute("UPDATE people SET age = 99 WHERE _key = 'p3'"),
    # Logged as the statement, which the replay runs again over the stored documents.
    lambda db: [db.execute(q) for q in ("SET WAL_MODE = logical",
                                        "UPDATE people SET f = 0.5 WHERE age >= 45",
                                        "SET WAL_MODE = physical")],
    lambda db: db.remove("people/p4"),
    lambda db: db.put("notes/late", json.dumps({"_collection": "notes", "n": BIG,
                                               "body": "y" * 70000})),
]


def logged_states(db, path, writes):
    """Applies the writes one by one; returns a copy of the directory before each, and the
    directory itself last."""
    states = []
    for i, write in enumerate(writes):
        states.append(path.parent / f"{path.name}-state{i}")
        shutil.copytree(path, states[-1])
        write(db)
    states.append(path)
    return states


# A directory that never had a checkpoint: the log holds everything, the data files only what
# the writes appended to them.
LOG_ONLY = [
    lambda db: db.execute("CREATE TABLE people (name TEXT, age INTEGER, bio TEXT)"),
    lambda db: db.execute("CREATE INDEX ON people USING bm25 (bio)"),
    *(lambda db, i=i: db.put(f"people/p{i}", json.dumps(person(i))) for i in (0, 1, 2, 7, 9)),
    lambda db: db.put_vector("people/p0", "emb", [0.0, 0.0, 1.0]),
    lambda db: db.put_vector("people/p1", "emb", [1.0, 1.0, 0.5]),
    lambda db: db.link_meta("people/p0", "people/p1", "knows", json.dumps({"w": 0})),
    *LOGGED,
]


def build_log_only(path):
    with DB(str(path)) as db:
        return logged_states(db, path, LOG_ONLY)


def build(path):
    """The checkpointed directory with logged writes behind it; returns a copy of it after each
    prefix of those writes, the whole directory last."""
    with DB(str(path)) as db:
        db.execute("CREATE TABLE people (name TEXT, age INTEGER, bio TEXT)")
        for index in ("btree (age)", "hash (name)", "gin (bio)", "bm25 (bio)", "search (bio)",
                      "gist (bio)", "spatial (geometry)"):
            db.execute(f"CREATE INDEX ON people USING {index}")
        for i in range(30):
            db.put(f"people/p{i}", json.dumps(person(i)))
            db.put_vector(f"people/p{i}", "emb", [float(i), float(i % 3), 1.0 / (i + 1)])
        db.execute("CREATE INDEX ON people USING hnsw (emb)")
        for i in range(24):
            db.link_meta(f"people/p{i}", f"people/p{(i * 7 + 3) % 30}", ("knows", "likes")[i % 2],
                         json.dumps({"w": i, "why": "because", "f": i / 4}))
        db.execute("CREATE MATERIALIZED VIEW elders AS SELECT * FROM people WHERE age >= 40")
        db.compact()
        return logged_states(db, path, LOGGED)


# ---- the child: every answer of every open ----

CHILD = r"""
import json, sys
from quorvel import DB

job = json.load(open(sys.argv[1]))
OPENERS = {"read_only": DB.open_read_only, "paged": DB.open_paged, "writable": DB}
QUERIES = job["queries"]

def rows(hits, ordered):
    out = [h.payload for h in hits]
    return out if ordered else sorted(out)

def edges(hits):
    return sorted([h.from_slug or "", h.to_slug or "", h.edge_type, h.meta_json or ""] for h in hits)

def answers(db):
    calls = {
        "all_slugs": lambda: sorted(s for s in db.all_slugs() if not s.startswith("zz/")),
        "collection_names": lambda: sorted(c for c in db.collection_names() if c != "zz"),
        "edge_count": db.edge_count,
        "bm25_search": lambda: sorted(s for s, _ in db.bm25_search("bio", "river", 50)),
    }
    for slug in job["slugs"]:
        calls["get " + slug] = lambda s=slug: db.get(s)
    for slug in job["vector_slugs"]:
        for field in ("emb", "aux"):
            calls[f"get_vector {field} {slug}"] = lambda s=slug, f=field: db.get_vector(s, f)
    for slug in job["edge_slugs"]:
        calls["edges_from " + slug] = lambda s=slug: edges(db.edges_from(s))
        calls["edges_to " + slug] = lambda s=slug: edges(db.edges_to(s))
    for q in QUERIES:
        calls["query " + q] = lambda q=q: rows(db.query(q), "ORDER BY" in q)
    out = {}
    for key, call in calls.items():
        try:
            out[key] = ["ok", call()]
        except OSError as e:
            out[key] = ["OSError", str(e)]
    return out

def report(**kw):
    print(json.dumps(kw), flush=True)

for name in job["openers"]:
    try:
        db = OPENERS[name](job["dir"])
    except OSError as e:
        report(opener=name, refused=str(e))
        continue
    with db:
        got = answers(db)
        if name == "writable":
            db.put("zz/probe", '{"_collection": "zz", "probe": 1}')
    report(opener=name, answers=got)
    if name == "writable":
        with DB(job["dir"]) as db:
            probe = db.get("zz/probe")
            report(opener="reopened", answers=answers(db), probe=probe)
"""

QUERIES = [
    "SELECT * FROM people WHERE age >= 40",
    "SELECT * FROM people WHERE name = 'n5'",
    "SELECT * FROM people WHERE bio LIKE '%delta%'",
    "SELECT * FROM people WHERE BM25(bio, 'river') > 0",
    "SELECT * FROM people WHERE SEARCH('mountain')",
    "SELECT * FROM people WHERE ST_DWITHIN(geometry, POINT(2.5 48.3), 60000)",
    "SELECT _key FROM people WHERE VECTOR_NEAR(emb, [4.0, 1.0, 0.2], 3)",
    "SELECT * FROM people WHERE f > 3.5",
    "SELECT _key, age FROM people ORDER BY age DESC LIMIT 5",
    "SELECT ok, COUNT(*) AS n, SUM(neg) AS s FROM people GROUP BY ok",
    "SELECT * FROM elders",
    "SELECT a._key, b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE b.age >= 0",
    "SELECT * FROM notes",
]


def job_for(directory, openers):
    slugs = [f"people/p{i}" for i in range(31)] + ["notes/late"]
    return {"dir": str(directory), "openers": openers, "queries": QUERIES,
            "slugs": slugs + [f"elders/p{i}" for i in range(20, 30)],
            "vector_slugs": [f"people/p{i}" for i in (0, 2, 4, 13, 29, 30)],
            "edge_slugs": [f"people/p{i}" for i in (0, 1, 3, 10, 30)]}


class Crashed(Exception):
    pass


def run_child(directory, openers, work):
    """The reports of the child, one per open; raises Crashed with what it printed when the
    child ended otherwise than normally."""
    job = work / "job.json"
    job.write_text(json.dumps(job_for(directory, openers)))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(job)], capture_output=True,
                              text=True, timeout=TRIAL_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Crashed(f"no answer within {TRIAL_TIMEOUT} s (hang)")
    if done.returncode != 0:
        raise Crashed(f"the process ended with {done.returncode}: {done.stderr[-1500:]}")
    return [json.loads(line) for line in done.stdout.splitlines()], done.stderr


# ---- damages ----

KINDS = ["flip", "byte", "zero", "cut", "append", "delete"]


def random_damage(rng, name, size):
    kinds = KINDS if size else ["append", "delete"]
    kind = rng.choice(kinds)
    # Headers and counts sit at the start: aim there a third of the time.
    at = rng.randrange(min(size, 64)) if size and rng.random() < 0.33 else (
        rng.randrange(size) if size else 0)
    if kind == "flip":
        return {"file": name, "kind": kind, "at": at, "mask": 1 << rng.randrange(8)}
    if kind == "byte":
        return {"file": name, "kind": kind, "at": at, "mask": rng.randrange(1, 256)}
    if kind == "zero":
        return {"file": name, "kind": kind, "at": at, "len": rng.randint(1, min(size - at, 4096))}
    if kind == "cut":
        return {"file": name, "kind": kind, "at": at}
    if kind == "append":
        return {"file": name, "kind": kind, "at": size,
                "bytes": bytes(rng.randrange(256) for _ in range(rng.randint(1, 64))).hex()}
    return {"file": name, "kind": kind, "at": 0}


def apply(damage, directory):
    path = directory / damage["file"]
    if damage["kind"] == "delete":
        path.unlink()
        return
    data = bytearray(path.read_bytes())
    at = damage["at"]
    if damage["kind"] in ("flip", "byte"):
        data[at] ^= damage["mask"]
    elif damage["kind"] == "zero":
        data[at:at + damage["len"]] = bytes(damage["len"])
    elif damage["kind"] == "cut":
        del data[at:]
    else:
        data += bytes.fromhex(damage["bytes"])
    path.write_bytes(bytes(data))


def smaller(damage):
    """Damages that change fewer bytes than `damage`, smallest first."""
    d = dict(damage)
    if d["kind"] == "zero" and d["len"] > 1:
        half = d["len"] // 2
        return [{**d, "len": half}, {**d, "at": d["at"] + half, "len": d["len"] - half}]
    if d["kind"] == "append" and len(d["bytes"]) > 2:
        return [{**d, "bytes": d["bytes"][: len(d["bytes"]) // 4 * 2]}]
    if d["kind"] == "byte" and bin(d["mask"]).count("1") > 1:
        return [{**d, "kind": "flip", "mask": 1 << b} for b in range(8) if d["mask"] >> b & 1]
    return []


# ---- judging ----

def clear_error(answer, name):
    """An OSError naming the damaged file; for the payload file, one naming the document whose
    record fails its check."""
    if answer[0] != "OSError":
        return False
    return names_file(answer[1], name) or (name == PAYLOADS and "' is damaged" in answer[1])


def mismatches(got, want, damage, start_end=0):
    """The calls whose answer is not the wanted one, nor an OSError naming the file where the
    file is one a call may fail over: a file the open may refuse, or the payload file, whose
    records each carry their own check. A file that is rebuilt at open has no excuse to fail a
    call any more than the open."""
    name = damage["file"]
    excused = name == PAYLOADS or may_refuse(name, damage, start_end)
    return {k: (got.get(k), want[k]) for k in want
            if got.get(k) != want[k]
            and not (excused and clear_error(got.get(k, ["missing"]), name))}


def judge(damage, reports, stderr, states, start_end=0):
    """None when every open behaved, else what went wrong."""
    name = damage["file"]
    candidates = states if name == WAL else states[-1:]
    fell_back = False
    seen = set()
    for rep in reports:
        seen.add(rep["opener"])
        if "refused" in rep:
            if not may_refuse(name, damage, start_end):
                return f"{rep['opener']}: refused over a file it can do without: {rep['refused']}"
            if not names_file(rep["refused"], name):
                return f"{rep['opener']}: refused without naming {name}: {rep['refused']}"
            continue
        got = rep["answers"]
        best = None
        for i in reversed(range(len(candidates))):
            if not mismatches(got, candidates[i], damage, start_end):
                best = i
                break
        if best is None:
            diff = mismatches(got, candidates[-1], damage, start_end)
            first = dict(list(diff.items())[:2])
            return f"{rep['opener']}: {len(diff)} answers differ, e.g. {str(first)[:600]}"
        fell_back |= best != len(candidates) - 1
        if name == PAYLOADS and damage["kind"] in ("flip", "byte"):
            # One byte lies in one record: the documents read whole (`get`) that fail are
            # that one, or every document would pass as damaged.
            failed = sorted(k for k, v in got.items() if k.startswith("get ") and v[0] != "ok")
            if len(failed) > 1:
                return f"{rep['opener']}: one damaged byte failed {len(failed)} documents: {failed[:4]}"
        if rep["opener"] == "reopened" and rep.get("probe") is None:
            return "the put before the reopen is gone"
    if "writable" in seen and not any(r["opener"] == "reopened" for r in reports):
        if not any(r["opener"] == "writable" and "refused" in r for r in reports):
            return "the writable open did not come back"
    # A log that ends early where nothing was cut says so.
    if fell_back and damage["kind"] not in ("cut", "delete") and "corrupted" not in stderr:
        return "the log's later entries were dropped without a word on standard error"
    return None


OPENERS = ["read_only", "paged", "writable"]


def trial(damage, base, work, states, opened=None):
    """What went wrong when `damage` is applied to a copy of `base` and opened, or None.
    `opened[0]` counts the opens that answered rather than refused."""
    copy = work / "copy"
    if copy.exists():
        shutil.rmtree(copy)
    shutil.copytree(base, copy)
    apply(damage, copy)
    log = (copy / WAL).read_bytes() if (copy / WAL).exists() else None
    try:
        reports, stderr = run_child(copy, OPENERS, work)
    except Crashed as e:
        return str(e)
    if opened is not None:
        opened[0] += sum(1 for r in reports if "answers" in r)
    return (log_cut_fault(copy, log, reports, stderr)
            or judge(damage, reports, stderr, states, log_start_end(base)))


def log_cut_fault(copy, log, reports, stderr):
    """What the writable open's cut of the damaged log lost, or None. Good frames after a
    damaged one are set aside in "wal.log.cut-<offset>" before the cut: with the log's kept
    part, the side file holds every byte up to the reserved zeros at the end."""
    sides = sorted(p for p in copy.iterdir() if p.name.startswith(WAL + ".cut-"))
    if len(sides) > 1:
        return f"one writable open left {len(sides)} side files"
    writable = any(r["opener"] == "writable" and "refused" not in r for r in reports)
    if writable and "good frames follow" in stderr and not sides:
        return "good frames followed the damaged one, yet the cut kept no side file"
    for side in sides:
        at = int(side.name[len(WAL + ".cut-"):])
        kept = side.read_bytes()
        if log is None or kept != log[at:at + len(kept)] or log[at + len(kept):].strip(b"\0"):
            return f"{side.name} does not hold the log's bytes from {at} on"
        if not (copy / WAL).read_bytes().startswith(log[:at]):
            return f"the log before {side.name} changed"
    return None


def reason(fault):
    """What kind of failure a fault is, without its details: the opener and what it did, or
    how the child ended."""
    parts = re.sub(r"-?\d+", "N", fault).split(": ")
    head = parts[0].split(", e.g.")[0]
    if head in OPENERS + ["reopened"] and len(parts) > 1:
        return head + ": " + parts[1].split(", e.g.")[0]
    return head


def shrink(damage, fault, base, work, states):
    """A smaller damage failing the same way; one that fails otherwise is another fault and
    is not taken."""
    runs = 0
    progress = True
    while progress and runs < SHRINK_RUNS:
        progress = False
        for candidate in smaller(damage):
            runs += 1
            again = trial(candidate, base, work, states)
            if again is not None and reason(again) == reason(fault):
                damage, fault, progress = candidate, again, True
                break
    return damage, fault


def reference(root, states):
    """The answers of each state, read-only; checks that every way of opening the whole
    directory gives the last ones."""
    answers = []
    for state in states:
        reports, _ = run_child(state, ["read_only"], root)
        answers.append(reports[0]["answers"])
    assert all(a[0] == "ok" for a in answers[-1].values()), "the intact directory answers"
    reports, _ = run_child(states[-1], OPENERS, root)
    assert [r["opener"] for r in reports] == OPENERS + ["reopened"]
    assert all(r["answers"] == answers[-1] for r in reports)
    return states[-1], answers


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    root = tmp_path_factory.mktemp("damage")
    base, answers = reference(root, build(root / "db"))
    # Each logged write changes what the calls answer, so a fallen-back log shows.
    assert all(answers[i] != answers[i + 1] for i in range(len(answers) - 1))
    return base, answers


@pytest.fixture(scope="module")
def clean_directory(directory, tmp_path_factory):
    """The checkpointed directory checkpointed again, its log empty: only here does an open
    replay nothing and so read the index files (BM25, spatial grid, text indexes) instead of
    rebuilding them. Its answers are the last state's."""
    base, answers = directory
    root = tmp_path_factory.mktemp("clean")
    clean = root / "db"
    shutil.copytree(base, clean, ignore=shutil.ignore_patterns("db.lock"))
    with DB(str(clean)) as db:
        db.compact()
    # No writable open here: its probe would leave the log a tail again.
    reports, _ = run_child(clean, ["read_only", "paged"], root)
    own = reports[0]["answers"]
    assert reports[1]["answers"] == own

    def parsed(got):
        # The checkpoint writes each document anew: the same members, maybe not the same text.
        return {k: json.loads(v[1]) if k.startswith("get ") and v[1] else v
                for k, v in got.items()}
    assert parsed(own) == parsed(answers[-1])
    return clean, [own]


@pytest.fixture(scope="module")
def log_only_directory(tmp_path_factory):
    root = tmp_path_factory.mktemp("log-only")
    return reference(root, build_log_only(root / "db"))


def test_random_damage_never_crashes_refuses_needlessly_or_answers_wrongly(
        directory, clean_directory, log_only_directory, tmp_path):
    shapes = {"checkpointed": directory, "checkpointed, empty log": clean_directory,
              "log only": log_only_directory}
    files = {shape: sorted(f for f in os.listdir(base) if f != "db.lock")
             for shape, (base, _) in shapes.items()}
    rng = random.Random(SEED)
    trials = []
    opened = [0]
    for _ in rounds(TRIALS, "QV_DAMAGE_SECONDS"):
        # The checkpointed directories have far more files to damage.
        roll = rng.random()
        shape = ("checkpointed" if roll < 0.5 else "checkpointed, empty log" if roll < 0.8
                 else "log only")
        base, states = shapes[shape]
        name = rng.choice(files[shape])
        damage = random_damage(rng, name, os.path.getsize(base / name))
        trials.append(damage)
        fault = trial(damage, base, tmp_path, states, opened)
        if fault is not None:
            damage, fault = shrink(damage, fault, base, tmp_path, states)
            pytest.fail(f"seed {SEED}, trial {len(trials)}, {shape} directory: "
                        f"{json.dumps(damage)}\n{fault}")
    # The run reached the files it was meant to: several kinds over several files, the BM25
    # index files among them.
    assert len({d["file"] for d in trials}) >= 5, trials
    assert {"bm25.bin", "bm25_bio.postings"} <= set(files["checkpointed, empty log"]), files
    # A floor, well below the default run's several hundred: opens that answered and had their
    # answers judged, so a run of refusals alone cannot pass.
    assert opened[0] >= 40, (opened[0], len(trials))


# Damages the random run found, kept as fixed cases (the offsets hold for the directory above).
FOUND = [
    # The paged open refused spatial summaries whose header was damaged, though they are
    # derived from the documents and set aside when their checksum fails.
    pytest.param({"file": "spatial.bin", "kind": "flip", "at": 0, "mask": 1}, id="spatial magic"),
    pytest.param({"file": "spatial.bin", "kind": "cut", "at": 12}, id="spatial header cut"),
    # Its version made newer: the paged open refused it as another program's file, though its
    # bytes failed the checksum the checkpoint recorded, and the full open set it aside.
    pytest.param({"file": "spatial.bin", "kind": "flip", "at": 8, "mask": 4},
                 id="spatial version newer"),
    # The paged replay met a damaged file in a logged removal and passed over the entry: the
    # removed document kept its vector and edges, and the put after it was not there either.
    pytest.param({"file": "idx.bin", "kind": "flip", "at": 41, "mask": 4}, id="id index flip"),
    pytest.param({"file": "payloads.bin", "kind": "cut", "at": 8}, id="payloads cut"),
    # The same in a logged update's put, which the replay applies by a road of its own.
    pytest.param({"file": "slugs.bin", "kind": "flip", "at": 52, "mask": 128}, id="slug flip"),
    # A log damaged in its first put: the replay stopped there, yet the vector put after it
    # was read from the vector file, where it had been appended after its entry was logged.
    pytest.param({"file": "wal.log", "kind": "flip", "at": 39, "mask": 64}, id="log flip"),
    pytest.param({"file": "wal.log", "kind": "delete", "at": 0}, id="log deleted"),
]


@pytest.mark.parametrize("damage", FOUND)
def test_damage_found_by_the_random_run(directory, tmp_path, damage):
    base, states = directory
    assert trial(damage, base, tmp_path, states) is None


FOUND_LOG_ONLY = [
    # Before any checkpoint every vector comes from the log as well: a damaged record in the
    # file fixed another dimension and the log's put was refused, losing the vector; a log
    # cut short left vectors put after its end.
    pytest.param({"file": "vectors_aux.bin", "kind": "byte", "at": 8, "mask": 196},
                 id="vector record dimension"),
    pytest.param({"file": "wal.log", "kind": "cut", "at": 8086}, id="log cut"),
]


@pytest.mark.parametrize("damage", FOUND_LOG_ONLY)
def test_damage_found_by_the_random_run_before_any_checkpoint(log_only_directory, tmp_path,
                                                             damage):
    base, states = log_only_directory
    assert trial(damage, base, tmp_path, states) is None
