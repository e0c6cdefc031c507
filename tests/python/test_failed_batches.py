"""A batch whose log write fails (here under a file-size limit): the session goes on reading
exactly what a reopen of the directory reads, never the part of the batch the log lost."""
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

from quorvel import DB

# Runs in a child: the file-size limit and the abrupt exit must not touch the test process.
CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    from quorvel import DB

    path, batch = sys.argv[1], sys.argv[2]
    db = DB(path)
    db.put("users/old", json.dumps({"_collection": "users", "v": "before"}))
    db.link("users/old", "users/a", "knows")
    if batch == "reput_many":
        db.put_many([(s, json.dumps({"_collection": s.split("/")[0], "v": "before"}))
                     for s in PRESENT])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = len(open(os.path.join(path, "wal.log"), "rb").read().rstrip(b"\\0")) + 20000
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    pad = "p" * 1000
    try:
        if batch == "put_many":
            pairs = [("users/old", json.dumps({"_collection": "users", "v": "batch"}))]
            pairs += [(f"users/n{i}", json.dumps({"_collection": "users", "pad": pad}))
                      for i in range(200)]
            db.put_many(pairs)
        elif batch == "reput_many":
            db.put_many([(s, json.dumps({"_collection": s.split("/")[0], "v": "batch",
                                         "pad": pad if "/n" in s else ""}))
                         for s in REPUT_BATCH])
        else:
            db.link_many([(f"users/n{i}", "users/a" + pad, "knows") for i in range(200)])
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
    print(json.dumps({"outcome": outcome, "state": state_of(db)}), flush=True)
    os._exit(0)  # no close: what the directory holds is what the log wrote
""")

# Members before the batch: a long list (the member list keeps a position index for it) and
# a short one; the batch puts some of them again among new documents, before and after where
# the log fails.
PRESENT = [f"users/e{i}" for i in range(100)] + [f"few/f{i}" for i in range(10)]
REPUT_BATCH = []
for i in range(200):
    REPUT_BATCH.append(f"users/n{i}")
    if i % 4 == 0:
        REPUT_BATCH.append(f"users/e{3 * (i // 4) % 100}")
    if i % 20 == 2:
        REPUT_BATCH.append(f"few/f{i // 20}")


def state_of(db):
    slugs = sorted(db.all_slugs())
    return {"docs": {s: json.loads(db.get(s)).get("v") for s in slugs},
            "edges": db.edge_count(),
            "order": {c: [h.slug for h in db.query(f"SELECT * FROM {c}")]
                      for c in ("users", "few")}}


# The child reads its state as the parent reads the reopened directory's.
CHILD = (f"PRESENT = {PRESENT!r}\nREPUT_BATCH = {REPUT_BATCH!r}\n"
         + inspect.getsource(state_of) + CHILD)

@pytest.mark.parametrize("batch", ["put_many", "link_many", "reput_many"])
def test_batch_the_log_could_not_write_is_not_read_by_the_session(tmp_path, batch):
    path = str(tmp_path / "db")
    run = subprocess.run([sys.executable, "-c", CHILD, path, batch], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    child = json.loads(run.stdout)
    assert child["outcome"] == "PanicException"
    session = child["state"]
    with DB(path) as db:
        reopened = state_of(db)
    assert session == reopened
    # The limit cut the batch short: some of it was lost, and the session does not show it.
    if batch == "put_many":
        assert len(reopened["docs"]) < 202
    elif batch == "link_many":
        assert reopened["edges"] < 201
    else:
        # The log kept a prefix of the batch; each put of it moved its document to the end,
        # and the members the rest of the batch put again stand where they stood before.
        kept = 0
        while kept < len(REPUT_BATCH) and reopened["docs"].get(REPUT_BATCH[kept]) == "batch":
            kept += 1
        assert kept < len(REPUT_BATCH)
        assert not any(reopened["docs"].get(s) == "batch" for s in REPUT_BATCH[kept:])
        order = {"users": ["users/old"] + [s for s in PRESENT if s.startswith("users/")],
                 "few": [s for s in PRESENT if s.startswith("few/")]}
        for s in REPUT_BATCH[:kept]:
            members = order[s.split("/")[0]]
            if s in members:
                members.remove(s)
            members.append(s)
        assert reopened["order"] == order


# A put_many cut short by a failed log write, then a put once the disk has room again: the
# batch's text-index deferral must not outlive it.
INDEXED_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    from quorvel import DB

    path = sys.argv[1]
    db = DB(path)
    db.put("notes/a", json.dumps({"_collection": "notes", "body": "apple"}))
    db.execute("CREATE INDEX ON notes USING bm25 (body)")
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = len(open(os.path.join(path, "wal.log"), "rb").read().rstrip(b"\\0")) + 20000
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    pad = " pad" * 250
    try:
        db.put_many([(f"notes/n{i}", json.dumps({"_collection": "notes", "body": "fig" + pad}))
                     for i in range(200)])
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
    db.put("notes/z", json.dumps({"_collection": "notes", "body": "zebra"}))
    state = {q: sorted(s for s, _ in db.bm25_search("body", q, 500))
             for q in ("zebra", "fig", "apple")}
    print(json.dumps({"outcome": outcome, "state": state}), flush=True)
    os._exit(0)
""")


def test_text_indexes_keep_up_after_a_batch_the_log_could_not_write(tmp_path):
    path = str(tmp_path / "db")
    run = subprocess.run([sys.executable, "-c", INDEXED_CHILD, path], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    child = json.loads(run.stdout)
    assert child["outcome"] == "PanicException"
    session = child["state"]
    assert session["zebra"] == ["notes/z"]
    assert session["apple"] == ["notes/a"]
    with DB(path) as db:
        reopened = {q: sorted(s for s, _ in db.bm25_search("body", q, 500))
                    for q in ("zebra", "fig", "apple")}
    assert session == reopened
    assert len(reopened["fig"]) < 200
