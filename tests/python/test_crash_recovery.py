"""A database directory survives a crash at any step of a log append or a checkpoint.

The workload (crash_workload.py) runs in a child process once with QV_CRASH_TRACE to list
every crash point it reaches, then once per point with QV_CRASH_AT, which ends the process
right there. Each time the directory must open, hold every acknowledged write exactly once
(the call in flight may have left any prefix of its logged effects, no more), and go on
working: a new write survives the next open and a checkpoint on top of the recovered state
keeps it all."""
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import crash_workload as workload
from quorvel import DB

CRASH_EXIT = 86
WORKLOAD = str(Path(workload.__file__).resolve())
TIME_KEYS = ("_created_unix", "_updated_unix")
# Every kind of step a log append and a checkpoint pass through.
STEP_KINDS = {"wal.write", "wal.write.torn", "wal.sync", "stage.write", "stage.write.torn",
              "commit.marker", "commit.marker.torn", "commit.apply", "commit.applied",
              "commit.done", "vector.write", "vector.write.torn"}
VECTOR_FIELDS = ("emb", "aux")


def slugs_of(ops):
    names = set()
    for op in ops:
        for step in workload.steps(op) or [op]:
            names.update(x for x in step[1:] if isinstance(x, str) and "/" in x)
    return sorted(names)


SLUGS = slugs_of(workload.OPS)


def state(db):
    docs = {}
    for slug in db.all_slugs():
        doc = json.loads(db.get(slug))
        for k in TIME_KEYS:
            doc.pop(k, None)
        docs[slug] = doc
    edges = {s: sorted((h.from_slug, h.to_slug, h.edge_type, h.meta_json)
                       for h in db.edges_from(s)) for s in SLUGS}
    near = sorted(h.slug for h in db.query(
        "SELECT * FROM geo WHERE ST_DWITHIN(geometry, POINT(2.35 48.85), 3000)"))
    vectors = {(s, f): db.get_vector(s, f) for s in SLUGS for f in VECTOR_FIELDS}
    nearest = [h.slug for h in db.query(
        "SELECT * FROM users WHERE VECTOR_NEAR(emb, [1.0, 0.2, 0.1], 3)")]
    tables = [db.schema_ddl(t) for t in ("people", "staff")]
    aged = sorted(h.slug for h in db.query("SELECT * FROM staff WHERE age >= 40"))
    items = {s: db.get_vector(s, "iv") for s in sorted(docs) if s.startswith("items/")}
    texts = {s: db.get_vector(s, "dv") for s in sorted(docs) if s.startswith("docs/")}
    ddl = [db.schema_ddl(t) for t in ("docs", "extra")]
    wordy = (sorted(h.slug for h in db.query("SELECT * FROM wordy WHERE BM25(blurb, 'fox') > 0")),
             sorted(slug for slug, _ in db.bm25_search("blurb", "fox", 10)))
    return (docs, edges, db.edge_count(), near, vectors, nearest, tables, aged, items, texts,
            ddl, fox(db), sorted(h.slug for h in db.query("SELECT * FROM docs WHERE seen = 1")),
            wordy)


def views(db):
    """What REFRESH answers for each view of the workload: the rows it wrote, or its refusal
    (a view the state does not define). It writes, so it comes after every state read."""
    out = []
    for name in workload.VIEWS:
        try:
            out.append(db.execute(f"REFRESH VIEW {name}"))
        except OSError as e:
            out.append(str(e))
    return out


def fox(db):
    return sorted(h.slug for h in db.query("SELECT * FROM docs WHERE BM25(body, 'fox') > 0"))


def grid_file_entries(path):
    """The number of documents "spatialgrid.bin" lists, when it is there."""
    try:
        data = (path / "spatialgrid.bin").read_bytes()
    except FileNotFoundError:
        return None
    assert data[:8] == b"QVGRID01"
    return struct.unpack_from("<I", data, 20)[0]


def with_geometry(docs):
    return sum(1 for d in docs.values() if any(
        isinstance(v, dict) and "coordinates" in v for v in d.values()))


def reference(done, partial):
    """The state after the first `done` calls and the first `partial` effects of the next,
    with what its views' refresh answers."""
    db = DB()
    for op in workload.OPS[:done]:
        for step in workload.steps(op):
            workload.apply(db, step)
    if partial:
        for step in workload.steps(workload.OPS[done])[:partial]:
            workload.apply(db, step)
    return state(db), views(db)


def allowed_states(acks):
    """What a directory may hold after a crash, given the acknowledgement lines."""
    if "open" not in acks:
        return [reference(0, 0)]
    done = len(acks) - 1 - ("closed" in acks)
    if done == len(workload.OPS):
        return [reference(done, 0)]
    in_flight = len(workload.steps(workload.OPS[done]))
    return [reference(done, j) for j in range(in_flight + 1)]


def run(path, ack, **env):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, WORKLOAD, str(path), str(ack)], env=full,
                          capture_output=True, text=True, timeout=60)


def reopen_once(path, **env):
    """Opens the directory in a child process (to crash inside the open's own recovery)."""
    code = "import sys\nfrom quorvel import DB\nDB(sys.argv[1]).close()\n"
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", code, str(path)], env=full,
                          capture_output=True, text=True, timeout=60)


def crash_points(tmp_path, **env):
    """Every crash point of the workload, and how many of them come before it reopens paged
    (all of them when it stays as it is)."""
    trace = tmp_path / "trace"
    done = run(tmp_path / "traced", tmp_path / "traced.ack", QV_CRASH_TRACE=str(trace), **env)
    assert done.returncode == 0, done.stderr
    counts, points, before_paged = {}, [], None
    for step in trace.read_text().split():
        if step == workload.PAGED_MARK:
            before_paged = len(points)
            continue
        counts[step] = counts.get(step, 0) + 1
        points.append(f"{step}:{counts[step]}")
    return points, len(points) if before_paged is None else before_paged


def listing(path):
    """Every entry with its size, inode and modification time, and the directory's own."""
    def describe(p):
        st = os.stat(p)
        return st.st_size, st.st_ino, st.st_mtime_ns
    entries = {name: describe(path / name) for name in os.listdir(path)}
    entries["."] = describe(path)
    return entries


def read_only_state(path):
    """What a read-only open sees; it must leave the directory exactly as it was."""
    before = listing(path)
    with DB.open_read_only(str(path)) as db:
        got = state(db)
    assert listing(path) == before
    return got


def check_recovered(path, acks, cache, seen_read_only=None):
    key = tuple(acks)
    if key not in cache:
        cache[key] = allowed_states(acks)
    with DB(str(path)) as db:
        got = state(db)
        assert got in [s for s, _ in cache[key]]
        # A read-only open before this one saw the state this one recovered.
        assert seen_read_only in (None, got)
        # The BM25 index the open loaded or rebuilt answers as a fresh build does (the state
        # above already equals the reference's, whose index was built fresh).
        if db.bm25_search("body", "fox", 10):
            db.execute("REINDEX ON docs USING bm25 (body)")
            assert fox(db) == got[11]
        # The directory goes on: a write after recovery survives, also a checkpoint.
        db.put("after/crash", '{"v": 1}')
    with DB(str(path)) as db:
        assert json.loads(db.get("after/crash"))["v"] == 1
        db.remove("after/crash")
        assert state(db) == got
        db.compact()
    with DB(str(path)) as db:
        assert state(db) == got
        # The views the state defines, and no others: a view is never left without its rows.
        assert views(db) in [v for s, v in cache[key] if s == got]
    assert grid_file_entries(path) == with_geometry(got[0])
    names = os.listdir(path)
    assert not [n for n in names if n.endswith(".tmp") or n == "checkpoint.commit"]


# Paged: the workload goes on in paged mode after its first checkpoint, so that the second
# one merges the mapped files with what memory holds.
@pytest.mark.parametrize("env", [{}, {"QV_WORKLOAD_PAGED": "1"}], ids=["plain", "paged"])
def test_every_crash_point_of_the_workload_recovers(tmp_path, env):
    points, before_paged = crash_points(tmp_path, **env)
    assert {p.split(":")[0] for p in points} == STEP_KINDS
    first = 0
    if env:
        # Until it reopens paged, this run is the plain one step for step, and the plain case
        # crashes that at each of those points: this case starts where the two part.
        (tmp_path / "plain").mkdir()
        plain, _ = crash_points(tmp_path / "plain")
        assert 0 < before_paged < len(points)
        assert points[:before_paged] == plain[:before_paged]
        first = before_paged
    cache = {}
    recovery_crashes = 0
    for i, point in enumerate(points):
        if i < first:
            continue
        path, ack = tmp_path / f"run{i}", tmp_path / f"run{i}.ack"
        crashed = run(path, ack, QV_CRASH_AT=point, **env)
        assert crashed.returncode == CRASH_EXIT, (point, crashed.returncode, crashed.stderr)
        acks = ack.read_text().split() if ack.exists() else []
        try:
            seen = read_only_state(path) if path.exists() else None
            if (path / "checkpoint.commit").exists():
                # A crash in the middle of finishing the interrupted checkpoint, too.
                again = reopen_once(path, QV_CRASH_AT="recover.apply:2")
                assert again.returncode in (0, CRASH_EXIT), again.stderr
                recovery_crashes += again.returncode == CRASH_EXIT
                if again.returncode == CRASH_EXIT:
                    assert read_only_state(path) == seen
            check_recovered(path, acks, cache, seen)
        except AssertionError as e:
            raise AssertionError(f"after a crash at {point} (acknowledged: {acks})") from e
    assert recovery_crashes > 0
    print(f"\n{len(points) - first} crash points exercised, {recovery_crashes} with a second "
          f"crash during recovery")


def test_crash_setting_without_a_matching_step_changes_nothing(tmp_path):
    done = run(tmp_path / "db", tmp_path / "ack", QV_CRASH_AT="no.such.step:1")
    assert done.returncode == 0, done.stderr
    with DB(str(tmp_path / "db")) as db:
        assert (state(db), views(db)) == reference(len(workload.OPS), 0)


def test_read_only_open_reads_an_interrupted_checkpoint_and_leaves_it(tmp_path):
    path = tmp_path / "db"
    crashed = run(path, tmp_path / "ack", QV_CRASH_AT="commit.apply:3")
    assert crashed.returncode == CRASH_EXIT
    acks = (tmp_path / "ack").read_text().split()
    assert (path / "checkpoint.commit").exists()
    assert [n for n in os.listdir(path) if n.endswith(".tmp")]
    seen = read_only_state(path)
    assert seen in [s for s, _ in allowed_states(acks)]
    assert (path / "checkpoint.commit").exists()  # left for the writer
    # A live writer does not stop it either: the marker and the files it names stay put
    # while the writer holds the lock, and the reader reads through them.
    with open(path / "db.lock", "r+b") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert read_only_state(path) == seen
    # The writable open rolls the set forward to the same state.
    with DB(str(path)) as db:
        assert state(db) == seen
    assert not [n for n in os.listdir(path) if n.endswith(".tmp") or n == "checkpoint.commit"]


def test_read_only_open_ignores_a_torn_marker_and_staged_files(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("a/1", '{"v": 1}')
        db.compact()
        db.put("a/2", '{"v": 2}')
        # A writer in the middle of writing its marker: nothing is committed yet.
        (path / "checkpoint.commit").write_bytes(b"QVCM\x01")
        (path / "snapshot.json.tmp").write_bytes(b"{half")
        (path / "wal.log.tmp").write_bytes(b"")
        seen = read_only_state(path)
        assert sorted(seen[0]) == ["a/1", "a/2"]
        assert seen == state(db)
    # The next writable open drops the torn marker and the staged files.
    with DB(str(path)) as db:
        assert state(db) == seen
    assert not [n for n in os.listdir(path) if n.endswith(".tmp") or n == "checkpoint.commit"]


# One view statement alone, crashed at each of its steps in a child process: what the
# caller never saw acknowledged is whole or absent after the reopen. A CREATE's definition,
# rows and automatic BM25 index come back together or not at all, and a DROP TABLE of a view
# takes its definition with its rows or leaves both.
VIEW_STATEMENT = """import sys
from quorvel import DB
db = DB(sys.argv[1])
db.execute("SET WAL_FORMAT = " + sys.argv[3])
db.execute(sys.argv[2])
db.close()
"""
VIEW_STATEMENTS = {
    "create": "CREATE MATERIALIZED VIEW v AS SELECT _key, a, t FROM s WHERE a > 2",
    "create_autoindex":
        "CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT _key, a, t FROM s WHERE a > 2",
    "drop_view": "DROP TABLE w",
}


def view_outcome(db):
    """The views' rows, their BM25 answers, and what REFRESH then answers for each."""
    rows = {name: sorted(h.slug for h in db.query(f"SELECT * FROM {name}")) for name in "vw"}
    fox = (sorted(h.slug for h in db.query("SELECT * FROM v WHERE BM25(t, 'fox') > 0")),
           sorted(s for s, _ in db.bm25_search("t", "fox", 10) if s.startswith("v/")))
    refreshed = []
    for name in "vw":
        try:
            refreshed.append(db.execute(f"REFRESH VIEW {name}"))
        except OSError as e:
            refreshed.append(str(e))
    return rows, fox, refreshed


@pytest.mark.parametrize("statement, wal_format", [
    ("create", "binary"), ("create_autoindex", "binary"), ("create_autoindex", "json"),
    ("drop_view", "json")])
def test_a_crashed_view_statement_is_whole_or_absent(tmp_path, statement, wal_format):
    sql = VIEW_STATEMENTS[statement]
    base = tmp_path / "base"
    with DB(str(base)) as db:
        for i, text in enumerate(["red fox", "blue whale", "fox den", "grey fox", "owl"]):
            db.put(f"s/k{i}", json.dumps({"_collection": "s", "a": i, "t": text}))
        db.execute("CREATE MATERIALIZED VIEW w AS SELECT _key, a FROM s WHERE a < 2")
    expected = []
    for applied in (False, True):
        db = DB()
        for i, text in enumerate(["red fox", "blue whale", "fox den", "grey fox", "owl"]):
            db.put(f"s/k{i}", json.dumps({"_collection": "s", "a": i, "t": text}))
        db.execute("CREATE MATERIALIZED VIEW w AS SELECT _key, a FROM s WHERE a < 2")
        if applied:
            db.execute(sql)
        expected.append(view_outcome(db))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def child(path, **extra):
        return subprocess.run([sys.executable, "-c", VIEW_STATEMENT, str(path), sql, wal_format],
                              env=dict(env, **extra), capture_output=True, text=True, timeout=60)

    traced = tmp_path / "traced"
    shutil.copytree(base, traced)
    trace = tmp_path / "trace"
    assert child(traced, QV_CRASH_TRACE=str(trace)).returncode == 0
    counts, points = {}, []
    for step in trace.read_text().split():
        counts[step] = counts.get(step, 0) + 1
        points.append(f"{step}:{counts[step]}")
    assert any(p.startswith("wal.sync") for p in points), points
    seen = set()
    for i, point in enumerate(points):
        path = tmp_path / f"run{i}"
        shutil.copytree(base, path)
        crashed = child(path, QV_CRASH_AT=point)
        assert crashed.returncode == CRASH_EXIT, (point, crashed.stderr)
        with DB(str(path)) as db:
            got = view_outcome(db)
            db.compact()
        assert got in expected, f"after a crash at {point}: {got}, expected one of {expected}"
        with DB(str(path)) as db:  # and the same from the checkpoint
            assert view_outcome(db) == got, point
        seen.add(expected.index(got))
        shutil.rmtree(path)
    assert seen == {0, 1}  # crashes both before and after the statement's commit point
