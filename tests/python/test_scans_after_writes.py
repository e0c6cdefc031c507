"""Scans of a whole collection answer from the documents as they are now, whatever was written
since the last scan: puts over existing keys (longer and shorter texts), removes, UPDATE and
DELETE statements, a rolled back transaction, a member put into another collection, puts
elsewhere (a few, and more than a scan can mend its kept locations by), a checkpoint and a
reopen. A scan keeps the members' payload locations for the next one, which mends them after a
few writes, so every kind of write between two scans is checked here against a model of the
collection kept in Python.

A seeded random sequence of writes and scans, one thread and forced parallel; a difference is
shrunk to the fewest operations that still show it and printed as a reproduction.
Each runs a fixed count of seeds; QV_SCAN_WRITES_SECONDS=<n> soaks n seconds instead."""
import json
import os
import random

import pytest
from quorvel import DB
from shrinking import drop_while_failing
from case_rounds import rounds

ROUNDS_SCANS = 150
ROUNDS_ORDER = 1200
ENVS = [{"QV_QUERY_THREADS": "1"}, {"QV_FORCE_PARALLEL_SCAN": "1"}]


def scan_answers(db, x):
    """What the scans give for threshold x: the (key, age) pairs of WHERE, the count, the
    ages of the first five by age, and the count, least and greatest age of a GROUP BY."""
    out = []
    for env in ENVS:
        saved = {k: os.environ.pop(k, None) for k in ("QV_QUERY_THREADS", "QV_FORCE_PARALLEL_SCAN")}
        os.environ.update(env)
        try:
            rows = db.query(f"SELECT * FROM t WHERE age > {x}")
            count = json.loads(db.query(f"SELECT COUNT(*) AS n FROM t WHERE age > {x}")[0].payload)
            first = db.query("SELECT * FROM t ORDER BY age LIMIT 5")
            groups = db.query("SELECT COUNT(*) AS n, MIN(age) AS lo, MAX(age) AS hi FROM t "
                              "GROUP BY _collection")
        finally:
            for k, v in saved.items():
                os.environ.pop(k, None)
                if v is not None:
                    os.environ[k] = v
        out.append((sorted((h.slug, json.loads(h.payload)["age"]) for h in rows), count["n"],
                    [json.loads(h.payload)["age"] for h in first],
                    [tuple(json.loads(h.payload)[k] for k in ("n", "lo", "hi")) for h in groups]))
    return out


def model_answers(model, x):
    rows = sorted(("t/" + k, age) for k, age in model.items() if age > x)
    first = sorted(model.values())[:5]
    groups = [(len(model), min(model.values()), max(model.values()))] if model else []
    return [(rows, len(rows), first, groups)] * len(ENVS)


def text(age, pad):
    return json.dumps({"_collection": "t", "age": age, "pad": "p" * pad})


def random_ops(rng, n):
    ops = []
    for _ in range(n):
        k = str(rng.randint(0, 15))
        age = rng.choice([rng.randint(0, 20), rng.randint(0, 20) + 0.5, -0.0, 1e3])
        kind = rng.choice(["put", "put", "put", "remove", "update", "delete", "insert",
                           "rollback", "other", "move", "many", "scan", "scan", "compact",
                           "reopen"])
        ops.append((kind, k, age, rng.randint(0, 40), rng.randint(0, 20)))
    return ops


def apply(db, model, op, path):
    """Applies one operation to the database and to the model; returns the database, new
    after a reopen."""
    kind, k, age, pad, x = op
    if kind == "put":
        db.put("t/" + k, text(age, pad))
        model[k] = age
    elif kind == "remove":
        db.remove("t/" + k)
        model.pop(k, None)
    elif kind == "update":
        db.execute(f"UPDATE t SET age = {age!r} WHERE _key = '{k}'")
        if k in model:
            model[k] = age
    elif kind == "delete":
        db.execute(f"DELETE FROM t WHERE _key = '{k}'")
        model.pop(k, None)
    elif kind == "insert" and k not in model:
        db.execute(f"INSERT INTO t (_key, age, pad) VALUES ('{k}', {age!r}, '{'q' * pad}')")
        model[k] = age
    elif kind == "rollback":
        db.execute("BEGIN")
        db.execute(f"UPDATE t SET age = {age!r}")
        db.execute(f"DELETE FROM t WHERE _key = '{k}'")
        db.execute("ROLLBACK")
    elif kind == "other":
        db.put("u/" + k, json.dumps({"_collection": "u", "age": age}))
    elif kind == "move":
        db.put("t/" + k, json.dumps({"_collection": "u", "age": age}))
        model.pop(k, None)
    elif kind == "many":
        # From a few node changes to more than the node table remembers.
        db.put_many([("u/m%d" % i, json.dumps({"_collection": "u", "age": i}))
                     for i in range(pad * pad // 4)])
    elif kind == "compact" and path:
        db.compact()
    elif kind == "reopen" and path:
        db.close()
        db = DB(path)
    elif kind == "scan":
        try:
            got = scan_answers(db, x)
        except Exception as e:  # a stale location can also read as a damaged document
            got = repr(e)
        return db, (got, model_answers(model, x))
    return db, None


def first_difference(ops, path):
    """The index of the first scan that differs from the model, or None."""
    model = {}
    if path:
        for f in os.listdir(path) if os.path.isdir(path) else []:
            os.remove(os.path.join(path, f))
    db = DB(path) if path else DB()
    try:
        for i, op in enumerate(ops + [("scan", "0", 0, 0, 5)]):
            db, got = apply(db, model, op, path)
            if got and got[0] != got[1]:
                return i, got
    finally:
        db.close()
    return None


def shrink(ops, path):
    return drop_while_failing(ops, lambda fewer: first_difference(fewer, path))


def test_scans_follow_every_write(tmp_path):
    for seed in rounds(ROUNDS_SCANS, "QV_SCAN_WRITES_SECONDS"):
        rng = random.Random(seed)
        path = str(tmp_path / ("db%d" % seed)) if seed % 2 else None
        ops = random_ops(rng, 40)
        found = first_difference(ops, path)
        if found:
            small = shrink(ops, path)
            at, (got, want) = first_difference(small, path)
            raise AssertionError(
                f"seed {seed}, durable {bool(path)}: after {small[:at]!r}\n"
                f"the scan {small[at] if at < len(small) else 'at the end'} gave {got}\n"
                f"instead of {want}")


# Member order: the order of each document's last put, which a scan without ORDER BY gives,
# which pages follow and which breaks the ties of ORDER BY. The collection starts larger than
# the member list's short-list size, so that keyed deletes take the road that lets removals
# wait for one pass, and the writes mix puts, deletes (alone and in runs inside a transaction,
# committed or rolled back), updates and inserts with the scans that must see each of them.
ORDER_KEYS = 120


def order_answers(db):
    out = []
    for env in ENVS:
        saved = {k: os.environ.pop(k, None) for k in ("QV_QUERY_THREADS", "QV_FORCE_PARALLEL_SCAN")}
        os.environ.update(env)
        try:
            every = [h.slug for h in db.query("SELECT * FROM t")]
            page = [h.slug for h in db.query("SELECT * FROM t LIMIT 7 OFFSET 5")]
            by_age = [h.slug for h in db.query("SELECT * FROM t ORDER BY age LIMIT 12")]
            count = json.loads(db.query("SELECT COUNT(*) AS n FROM t")[0].payload)["n"]
        finally:
            for k, v in saved.items():
                os.environ.pop(k, None)
                if v is not None:
                    os.environ[k] = v
        out.append((every, page, by_age, count))
    return out


def order_model_answers(model):
    every = ["t/" + k for k in model]
    by_age = ["t/" + k for k, _ in sorted(model.items(), key=lambda kv: kv[1])[:12]]
    return [(every, every[5:12], by_age, len(every))] * len(ENVS)


def random_order_ops(rng, n):
    ops = []
    for _ in range(n):
        kind = rng.choice(["put", "put", "delete", "deletes", "deletes", "update", "updates",
                           "insert", "inserts", "remove", "move", "other", "scan"])
        keys = [str(rng.randrange(ORDER_KEYS)) for _ in range(rng.randint(1, 6))]
        ops.append((kind, keys, rng.randint(0, 9), rng.choice(["commit", "rollback"])))
    return ops


def apply_order_op(db, model, op):
    kind, keys, age, end = op
    k = keys[0]
    if kind == "put":
        db.put("t/" + k, text(age, 3))
        model.pop(k, None)
        model[k] = age
    elif kind == "remove":
        db.remove("t/" + k)
        model.pop(k, None)
    elif kind == "move":
        db.put("t/" + k, json.dumps({"_collection": "u", "age": age}))
        model.pop(k, None)
    elif kind == "other":
        db.put("u/" + k, json.dumps({"_collection": "u", "age": age}))
    elif kind == "delete":
        db.execute("DELETE FROM t WHERE _key = $1", [k])
        model.pop(k, None)
    elif kind == "deletes":
        # A run of keyed deletes in one transaction, a key back in by INSERT at its end.
        db.execute("BEGIN")
        for key in keys:
            db.execute("DELETE FROM t WHERE _key = $1", [key])
        db.execute("INSERT INTO t (_key, age, pad) VALUES ($1, $2, 'q')", [keys[-1], age])
        db.execute(end.upper())
        if end == "commit":
            for key in keys:
                model.pop(key, None)
            model[keys[-1]] = age
    elif kind == "update":
        # An updated document moves to the end, as the put its log entry replays does.
        db.execute("UPDATE t SET age = $1 WHERE _key = $2", [age, k])
        if k in model:
            model.pop(k)
            model[k] = age
    elif kind == "updates":
        # Every match moves to the end, in the order the statement met them (member order).
        was = int(keys[-1]) % 10
        db.execute("UPDATE t SET age = $1 WHERE age = $2", [age, was])
        for key in [key for key, a in model.items() if a == was]:
            model.pop(key)
            model[key] = age
    elif kind == "insert" and k not in model:
        db.execute("INSERT INTO t (_key, age, pad) VALUES ($1, $2, 'q')", [k, age])
        model[k] = age
    elif kind == "inserts":
        # One multi-row INSERT of new and stored keys: each row goes to the end, as a put.
        rows = list(dict.fromkeys(keys))
        values = ", ".join(f"('{key}', {age}, 'q')" for key in rows)
        db.execute(f"INSERT INTO t (_key, age, pad) VALUES {values}")
        for key in rows:
            model.pop(key, None)
            model[key] = age
    elif kind == "scan":
        return order_answers(db), order_model_answers(model)
    return None


def first_order_difference(ops):
    db = DB()
    model = {}
    try:
        for i in (i for i in range(ORDER_KEYS) if i % 3):
            db.put("t/%d" % i, text(i % 10, 3))
            model[str(i)] = i % 10
        for i, op in enumerate(ops + [("scan", ["0"], 0, "commit")]):
            got = apply_order_op(db, model, op)
            if got and got[0] != got[1]:
                return i, got
    finally:
        db.close()
    return None


def test_member_order_follows_every_write():
    for seed in rounds(ROUNDS_ORDER, "QV_SCAN_WRITES_SECONDS"):
        ops = random_order_ops(random.Random(seed), 60)
        if first_order_difference(ops):
            ops = drop_while_failing(ops, first_order_difference)
            at, (got, want) = first_order_difference(ops)
            raise AssertionError(f"seed {seed}: after {ops[:at]!r}\nthe scan gave {got}\n"
                                 f"instead of {want}")


# A document written again over itself, by each road that writes documents, must be listed in
# one place live and after a reopen that replays the log: the log holds one put per row for
# every road (or, for an UPDATE logged as its statement, the statement run again), and replay
# moves a put document to the end of its collection's members, so the live road must do the
# same. A compaction writes the member lists in node id order, so after
# it the order is the same for every road, though not the live one.
def write_one_by_one_insert(db):
    db.execute("INSERT INTO other (_key, name) VALUES ('k9', 'x')")
    db.execute("INSERT INTO other (_key, name) VALUES ('k1', 'x')")


def write_multi_row_insert(db):
    db.execute("INSERT INTO other (_key, name) VALUES ('k9', 'x'), ('k1', 'x')")


def write_put(db):
    for k in ("k9", "k1"):
        db.put("other/" + k, json.dumps({"_collection": "other", "name": "x"}))


def write_put_many(db):
    db.put_many([("other/" + k, json.dumps({"_collection": "other", "name": "x"}))
                 for k in ("k9", "k1")])


def write_update(db):
    db.execute("UPDATE other SET name = 'x' WHERE _key = 'k9'")
    db.execute("INSERT INTO other (_key, name) VALUES ('k1', 'x')")


def write_update_logged_as_statement(db):
    # Replay runs the statement again instead of its documents' puts.
    db.execute("SET WAL_MODE = logical")
    db.execute("UPDATE other SET name = 'x' WHERE _key = 'k9'")
    db.execute("SET WAL_MODE = physical")
    db.execute("INSERT INTO other (_key, name) VALUES ('k1', 'x')")


def write_update_of_several(db):
    # A scan meets k9 and then k1, and moves them to the end in that order.
    db.execute("INSERT INTO other (_key, name) VALUES ('k1', 'a')")
    db.execute("UPDATE other SET name = 'x' WHERE name = 'a' AND (_key = 'k9' OR _key = 'k1')")


REPLACING_WRITES = [
    write_one_by_one_insert,
    write_multi_row_insert,
    write_put,
    write_put_many,
    write_update,
    write_update_logged_as_statement,
    write_update_of_several,
]


def replaced_orders(path, write, in_transaction):
    """Member order live, after a reopen (log replay), and after compact() and a reopen."""
    def order(db):
        return [h.slug for h in db.query("SELECT * FROM other")]

    db = DB(str(path))
    for k in ("k3", "k6", "k9", "k12"):
        db.execute("INSERT INTO other (_key, name) VALUES ($1, 'a')", [k])
    if in_transaction:
        db.execute("BEGIN")
    write(db)
    if in_transaction:
        db.execute("COMMIT")
    live = order(db)
    db.close()
    db = DB(str(path))
    replayed = order(db)
    db.compact()
    db.close()
    db = DB(str(path))
    compacted = order(db)
    db.close()
    return live, replayed, compacted


@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "in_commit"])
@pytest.mark.parametrize("write", REPLACING_WRITES)
def test_replaced_document_keeps_one_place_across_reopen(tmp_path, write, in_transaction):
    live, replayed, compacted = replaced_orders(tmp_path / "db", write, in_transaction)
    assert live == ["other/k3", "other/k6", "other/k12", "other/k9", "other/k1"]
    assert replayed == live
    # A checkpoint files each collection in the order the running database lists it.
    assert compacted == live

