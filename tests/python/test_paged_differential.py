"""The same directory opened in full and with open_paged answers alike: every listing method,
update_edge and unlink_where, spatial and vector queries, before and after writes and a
checkpoint. Seeded random workloads; a failure is shrunk to a short list of operations and
printed as a reproduction. QV_PAGED_DIFF_ROUNDS runs more of them.

Most writes after the checkpoint aim at the edges and documents it filed, where the paged
open must overlay its own changes on the topology files. Shown to fail by making the paged
edge listing test its unlinks with the edge's ends swapped: caught in the second round (with
writes on random pairs it passed the 12 default rounds).

The member-order cases read between writes, so that the paged open mends its kept member
lists write by write. Shown to fail by keeping a re-put member of the lists' tail at its old
place too, by not noting a files' member that left, by looking, after a batch larger than the
node table remembers, only at the documents of the collection's own list, and by mending a
list over the new files of a checkpoint: caught in the first, the fourteenth, the first and
the seventh case, each shrunk to three writes or fewer."""
import json
import os
import random
import shutil

from quorvel import DB

COLLECTIONS = ("people", "teams", "places")
TYPES = ("knows", "likes")
ROUNDS = int(os.environ.get("QV_PAGED_DIFF_ROUNDS", "12"))


def on_disk_op(rnd, ops):
    """A write aimed at what the checkpoint filed: an edge `ops` linked (unlinked, its
    metadata updated or matched, now and then named with its ends swapped, which must touch
    nothing) or a document `ops` put (put again, removed, given a vector). None when `ops`
    wrote neither."""
    links = [op for op in ops if op[0] == "link"]
    puts = [op for op in ops if op[0] == "put"]
    k = rnd.random()
    if links and k < 0.7:
        _, a, b, t, meta = rnd.choice(links)
        if rnd.random() < 0.2:
            a, b = b, a
        k = rnd.random()
        if k < 0.4:
            return ("unlink", a, b, t)
        if k < 0.7:
            return ("update_edge", a, b, t, meta, {"w": 9})
        if k < 0.9:
            return ("unlink_where", a, b, t, meta)
        return ("link", a, b, t, {"w": rnd.randrange(3)})
    if puts:
        _, a, doc = rnd.choice(puts)
        k = rnd.random()
        if k < 0.5:
            return ("put", a, {**doc, "v": rnd.randrange(5, 9)})
        if k < 0.8:
            return ("remove", a)
        return ("vector", a, [rnd.uniform(-1, 1) for _ in range(3)])
    return None


def random_ops(rnd, n, filed=()):
    """Random writes; with `filed`, the ops before the checkpoint, most of them aim at what
    those wrote, since random pairs seldom meet an edge the topology files hold."""
    ops = []
    for _ in range(n):
        if filed and rnd.random() < 0.6:
            op = on_disk_op(rnd, filed)
            if op:
                ops.append(op)
                continue
        k = rnd.random()
        a, b = f"n/{rnd.randrange(14)}", f"n/{rnd.randrange(14)}"
        if k < 0.35:
            doc = {"_collection": rnd.choice(COLLECTIONS), "v": rnd.randrange(5)}
            if rnd.random() < 0.4:
                doc["geometry"] = {"type": "Point",
                                   "coordinates": [rnd.uniform(0, 2), rnd.uniform(40, 42)]}
            ops.append(("put", a, doc))
        elif k < 0.6:
            ops.append(("link", a, b, rnd.choice(TYPES), {"w": rnd.randrange(3)}))
        elif k < 0.67:
            ops.append(("remove", a))
        elif k < 0.74:
            ops.append(("unlink", a, b, rnd.choice(TYPES)))
        elif k < 0.82:
            ops.append(("update_edge", a, b, rnd.choice(TYPES), {"w": rnd.randrange(3)},
                        {"w": 9}))
        elif k < 0.88:
            ops.append(("unlink_where", a, b, rnd.choice(TYPES), {"w": rnd.randrange(3)}))
        elif k < 0.95:
            ops.append(("vector", a, [rnd.uniform(-1, 1) for _ in range(3)]))
        else:
            ops.append(("compact",))
    return ops


def apply(db, op):
    """Runs one operation; returns what it answers (a count for the edge updates)."""
    kind = op[0]
    if kind == "put":
        db.put(op[1], json.dumps(op[2]))
    elif kind == "link":
        db.link_meta(op[1], op[2], op[3], json.dumps(op[4]))
    elif kind == "remove":
        db.remove(op[1])
    elif kind == "unlink":
        db.unlink(op[1], op[2], op[3])
    elif kind == "update_edge":
        return db.update_edge(op[1], op[2], op[3], json.dumps(op[4]), json.dumps(op[5]))
    elif kind == "unlink_where":
        return db.unlink_where(op[1], op[2], op[3], json.dumps(op[4]))
    elif kind == "vector":
        db.put_vector(op[1], "nv", op[2])
    elif kind == "compact":
        db.compact()
    return None


def edges(hits):
    return sorted((h.from_slug or "", h.to_slug or "", h.edge_type, h.meta_json or "") for h in hits)


def document(text):
    """A document without its write times: the two opens write at different moments."""
    if text is None:
        return None
    doc = json.loads(text)
    for k in ("_created_unix", "_updated_unix"):
        doc.pop(k, None)
    return doc


def answers(db):
    slugs = [f"n/{i}" for i in range(14)]
    out = {
        "all_slugs": sorted(db.all_slugs()),
        "node_count": db.node_count(),
        "edge_count": db.edge_count(),
        "collection_names": sorted(db.collection_names()),
        "edge_schema": sorted(db.edge_schema()),
    }
    for c in COLLECTIONS:
        for d in COLLECTIONS:
            out[("edges_between", c, d)] = edges(db.edges_between(c, d))
        out[("edge_types_from_collection", c)] = sorted(db.edge_types_from_collection(c))
        out[("select", c)] = sorted(h.slug for h in db.query(f"SELECT * FROM {c}"))
    for s in slugs:
        out[("get", s)] = document(db.get(s))
        out[("contains", s)] = db.contains(s)
        out[("edges_from", s)] = edges(db.edges_from(s))
        out[("edges_to", s)] = edges(db.edges_to(s))
        out[("get_vector", s)] = db.get_vector(s, "nv")
    for c in COLLECTIONS:
        q = f"SELECT * FROM {c} WHERE ST_DWITHIN(geometry, POINT(1.0 41.0), 90000)"
        out[("spatial", c)] = sorted(h.slug for h in db.query(q))
    return out


def run_case(root, setup, writes):
    """Builds the directory with `setup` (closing without a checkpoint at the end), copies
    it, runs `writes` on a full and a paged open of the copies, and returns the first
    difference as text, or None."""
    base = os.path.join(root, "base")
    shutil.rmtree(root, ignore_errors=True)
    with DB(base) as db:
        for op in setup:
            apply(db, op)
    dirs = {m: os.path.join(root, m) for m in ("full", "paged")}
    for d in dirs.values():
        shutil.copytree(base, d)
    dbs = {"full": DB(dirs["full"]), "paged": DB.open_paged(dirs["paged"])}
    try:
        stages = [("open", None)] + [(f"write {i}", op) for i, op in enumerate(writes)] + [
            ("compact", ("compact",))]
        for label, op in stages:
            got = {m: (apply(db, op) if op else None) for m, db in dbs.items()}
            if got["full"] != got["paged"]:
                return f"{label} {op}: full {got['full']} paged {got['paged']}"
            full, paged = answers(dbs["full"]), answers(dbs["paged"])
            if full != paged:
                diff = {k: (full[k], paged.get(k)) for k in full if full[k] != paged.get(k)}
                return f"after {label}: {dict(list(diff.items())[:3])}"
    finally:
        for db in dbs.values():
            db.close()
    # And the directories each wrote, reopened the other way.
    with DB.open_paged(dirs["full"]) as a, DB(dirs["paged"]) as b:
        if answers(a) != answers(b):
            return "after reopening the other way"
    return None


def shrink(root, setup, writes):
    """Drops operations one at a time while the case still fails."""
    ops = [("s", op) for op in setup] + [("w", op) for op in writes]
    i = 0
    while i < len(ops):
        trial = ops[:i] + ops[i + 1:]
        if run_case(root, [op for w, op in trial if w == "s"], [op for w, op in trial if w == "w"]):
            ops = trial
        else:
            i += 1
    return [op for w, op in ops if w == "s"], [op for w, op in ops if w == "w"]


def test_full_and_paged_opens_answer_alike(tmp_path):
    for seed in range(ROUNDS):
        rnd = random.Random(seed)
        # The checkpoint puts the setup in the files the paged open maps; the log holds the
        # tail, which the opens replay.
        filed = random_ops(rnd, 40)
        setup = filed + [("compact",)] + random_ops(rnd, 6, filed)
        writes = random_ops(rnd, 14, filed)
        root = str(tmp_path / f"case{seed}")
        failure = run_case(root, setup, writes)
        if failure:
            s, w = shrink(str(tmp_path / "shrink"), setup, writes)
            raise AssertionError(f"seed {seed}: {failure}\nreproduction:\nsetup = {s!r}\n"
                                 f"writes = {w!r}\n{run_case(str(tmp_path / 'again'), s, w)}")


def test_member_order_after_puts_since_the_checkpoint(tmp_path):
    # Members stand in the order of their last put: a document put again since the
    # checkpoint moves to the end in memory and in a full open's replay, so a paged open must
    # not list it where the files hold it. Unordered rows, LIMIT without ORDER BY and float
    # sums all follow member order. (The checkpoint itself lists its members by node id.)
    path = str(tmp_path / "db")
    floats = [0.1, 1e16, -1e16, 0.3, 2.5e-8, 7.7, 1e15, -3.3]

    def put(db, i, c="c", scale=1.0):
        doc = {"_collection": c, "g": i % 2, "v": floats[i % 8] * scale}
        if i % 3 == 0:
            doc["w"] = i
        db.put(f"c/d{i}", json.dumps(doc))

    queries = ["SELECT * FROM c", "SELECT * FROM c LIMIT 3",
               "SELECT g, SUM(v) AS s FROM c GROUP BY g ORDER BY g"]

    def answers_of(db):
        return [[(h.slug, h.payload) for h in db.query(q)] for q in queries]

    with DB(path) as db:
        db.execute("CREATE TABLE c (g INTEGER, v REAL, w INTEGER)")
        for i in range(12):
            put(db, i)
        db.compact()
        put(db, 2, scale=2.0)  # put again in place
        db.remove("c/d4")
        put(db, 4)  # removed, then put again
        put(db, 5, c="x")
        put(db, 5)  # to another collection and back
        put(db, 12)  # new since the checkpoint
        since = [h.slug for h in db.query("SELECT * FROM c")][-4:]
    with DB(path) as db:
        full = answers_of(db)
    assert [slug for slug, _ in full[0]][-4:] == since == ["c/d2", "c/d4", "c/d5", "c/d12"]
    for opener in (DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answers_of(db) == full, opener.__name__
    # A rewrite of some members by ALTER TABLE moves none of them.
    shutil.copytree(path, path + "2")
    after = []
    for opener, at in ((DB, path), (DB.open_paged, path + "2")):
        with opener(at) as db:
            db.execute("ALTER TABLE c DROP COLUMN w")
            after.append(answers_of(db))
    assert [[slug for slug, _ in rows] for rows in after[0]] == \
        [[slug for slug, _ in rows] for rows in full]
    assert after[1] == after[0]


# Member order under writes: a paged open keeps its merged member list between queries and
# mends it after each write, so the reads here come between the writes, now and then after
# several of them, and every answer depends on member order.
MEMBER_QUERIES = ["SELECT * FROM c", "SELECT * FROM c LIMIT 7",
                  "SELECT * FROM c ORDER BY n LIMIT 7", "SELECT * FROM c WHERE n = 3",
                  "SELECT * FROM c LIMIT 4 OFFSET 150", "SELECT * FROM d"]
MEMBER_FILED = 200  # documents in the files, most of them in c


def member_doc(coll, n):
    return json.dumps({"_collection": coll, "n": n})


def random_member_ops(rnd, n):
    """Puts (of filed, earlier and new documents, into c or across to d), removals, batches
    (a few past what the node table remembers of its changes), DELETE and UPDATE by key,
    failed COMMITs that take their writes back, checkpoints, and reads."""
    slug = lambda: f"m/{rnd.randrange(MEMBER_FILED + 40)}"
    coll = lambda: "c" if rnd.random() < 0.75 else "d"
    ops = []
    for _ in range(n):
        k = rnd.random()
        if k < 0.3:
            ops.append(("put", slug(), coll(), rnd.randrange(8)))
        elif k < 0.42:
            ops.append(("remove", slug()))
        elif k < 0.52:
            size = 300 if rnd.random() < 0.15 else rnd.randrange(2, 12)
            ops.append(("many", [(slug(), coll(), rnd.randrange(8)) for _ in range(size)]))
        elif k < 0.58:
            ops.append(("sql", f"DELETE FROM c WHERE n = {rnd.randrange(8)}"))
        elif k < 0.65:
            ops.append(("sql", f"UPDATE c SET n = {rnd.randrange(8)} WHERE n = {rnd.randrange(8)}"))
        elif k < 0.72:
            ops.append(("failed", rnd.randrange(8), rnd.randrange(8), slug()))
        elif k < 0.74:
            ops.append(("compact",))  # new files under the paged open's lists
        else:
            ops.append(("read",))
    return ops


def apply_member_op(db, op):
    """Runs one write; returns what it raised, if anything, so that both opens are compared on
    it; a read returns the answers of MEMBER_QUERIES."""
    kind = op[0]
    try:
        if kind == "put":
            db.put(op[1], member_doc(op[2], op[3]))
        elif kind == "remove":
            db.remove(op[1])
        elif kind == "many":
            db.put_many([(s, member_doc(c, n)) for s, c, n in op[1]])
        elif kind == "sql":
            db.execute(op[1])
        elif kind == "compact":
            db.compact()
        elif kind == "failed":
            # Removals, moves and a put inside a COMMIT that fails at its last statement: all
            # of them are taken back, a member or two back mid-list.
            db.execute("BEGIN")
            db.execute(f"DELETE FROM c WHERE n = {op[1]}")
            db.execute(f"UPDATE c SET n = 9 WHERE n = {op[2]}")
            db.put(op[3], member_doc("c", 5))
            db.execute("DROP TABLE nope")
            db.execute("COMMIT")
            return ("committed", "a COMMIT made to fail")
        elif kind == "read":
            return [[(h.slug, json.loads(h.payload)["n"]) for h in db.query(q)]
                    for q in MEMBER_QUERIES]
    except Exception as e:  # noqa: BLE001 - compared across the opens, then judged
        return ("raised", type(e).__name__, str(e))
    return None


def first_difference(full, paged):
    """Where two answers of apply_member_op part: the query and the rows from there."""
    if not (isinstance(full, list) and isinstance(paged, list)):
        return f"full {full!r} paged {paged!r}"
    for q, a, b in zip(MEMBER_QUERIES, full, paged):
        if a != b:
            at = next((j for j, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            return (f"{q!r} parts at row {at} of {len(a)} (paged {len(b)}): "
                    f"full {a[at:at + 4]} paged {b[at:at + 4]}")
    return "alike"


def run_member_case(root, seed, writes):
    """The files of MEMBER_FILED documents (and a few writes in the log after them), opened
    full and paged, each given `writes`; the first difference as text, or None."""
    rnd = random.Random(seed)
    base = os.path.join(root, "base")
    shutil.rmtree(root, ignore_errors=True)
    with DB(base) as db:
        db.put_many([(f"m/{i}", member_doc("c" if rnd.random() < 0.85 else "d", rnd.randrange(8)))
                     for i in range(MEMBER_FILED)])
        db.execute("CREATE INDEX ON c USING btree (n)")
        db.compact()
        for i in rnd.sample(range(MEMBER_FILED + 20), 6):  # replayed at either open
            db.put(f"m/{i}", member_doc("c", rnd.randrange(8)))
    dirs = {m: os.path.join(root, m) for m in ("full", "paged")}
    for d in dirs.values():
        shutil.copytree(base, d)
    dbs = {"full": DB(dirs["full"]), "paged": DB.open_paged(dirs["paged"])}
    try:
        for i, op in enumerate(list(writes) + [("read",)]):
            got = {m: apply_member_op(db, op) for m, db in dbs.items()}
            if got["full"] != got["paged"]:
                return f"write {i} {op if op[0] != 'many' else op[:1]}: " + \
                    first_difference(got["full"], got["paged"])
            # Alike is not enough: only the COMMIT made to fail may raise, and it must, with
            # the error of its missing table.
            made_to_fail = ("raised", "OSError", "invalid value: table 'nope' does not exist")
            if op[0] == "failed" and got["full"] != made_to_fail:
                return f"write {i} {op[:1]} gave {got['full']} on both opens, not {made_to_fail}"
            if op[0] != "failed" and isinstance(got["full"], tuple):
                return f"write {i} {op[:1]} raised on both opens: {got['full']}"
    finally:
        for db in dbs.values():
            db.close()
    return None


def test_member_order_after_mixed_writes_alike(tmp_path):
    # Cases are short and a fault in the mend often hides behind a rebuild that another write
    # of the same case forces: more of them than of the test above.
    for seed in range(3 * ROUNDS):
        rnd = random.Random(1000 + seed)
        writes = random_member_ops(rnd, 30)
        root = str(tmp_path / f"members{seed}")
        failure = run_member_case(root, seed, writes)
        if not failure:
            continue
        i = 0
        while i < len(writes):  # shrink: drop writes while it still fails
            trial = writes[:i] + writes[i + 1:]
            if run_member_case(str(tmp_path / "shrink"), seed, trial):
                writes = trial
            else:
                i += 1
        again = run_member_case(str(tmp_path / "again"), seed, writes)
        raise AssertionError(f"seed {seed}: {failure}\nreproduction: seed {seed}, writes = "
                             f"{writes!r}\n{again}")
