"""A failed COMMIT puts the graph back exactly: random transactions of row removals (of rows
with edges, without edges, and rows removed, put back, linked and removed again), row writes
and edge writes (plain, keyed, parallel, self-loops, unlinks, updates) end in a failing
statement; afterwards every document, the scan order and every node's edge lists in list
order must be as they were before BEGIN, in memory and over paged files after a compaction.
The same statements then committed must give what a twin that never saw the failure gives.
Seeded, a fixed count of cases (QV_ROLLBACK_FUZZ_SECONDS=<n> soaks n seconds); a failing case is shrunk and
printed as a reproduction."""
import json
import os
import random
import shutil

from quorvel import DB
from shrinking import drop_while_failing
from case_rounds import rounds

ROUNDS_FAILED_COMMIT = 30
KEYS = [f"n{i}" for i in range(8)]
MADE_TO_FAIL = "invalid value: table 'no_such_table' does not exist"
TYPES = ("a", "b")


def link(rng):
    src, dst = rng.choice(KEYS), rng.choice(KEYS)
    kind = rng.random()
    if kind < 0.25:
        meta = f" {{_key: 'k{rng.randint(0, 2)}', w: {rng.randint(0, 9)}}}"
    elif kind < 0.4:
        meta = f" {{w: {rng.randint(0, 9)}}}"
    else:
        meta = ""
    return f"INSERT ('t/{src}')-[:{rng.choice(TYPES)}{meta}]->('t/{dst}')"


def statement(rng):
    kind = rng.random()
    key = rng.choice(KEYS)
    if kind < 0.3:
        return link(rng)
    if kind < 0.4:
        return f"DELETE ('t/{key}')-[:{rng.choice(TYPES)}]->('t/{rng.choice(KEYS)}')"
    if kind < 0.45:
        return f"UPDATE ('t/{key}')-[:{rng.choice(TYPES)}]->('t/{rng.choice(KEYS)}') SET w = 7"
    if kind < 0.7:
        return f"DELETE FROM t WHERE _key = '{key}'"
    if kind < 0.78:
        return f"DELETE FROM t WHERE n = {rng.randint(0, 3)}"
    return f"INSERT INTO t (_key, n) VALUES ('{key}', {rng.randint(0, 3)})"


def generate(rng):
    """(seed statements, transaction body, whether the database is compacted after the seed)."""
    seed = [f"INSERT INTO t (_key, n) VALUES ('{k}', {rng.randint(0, 3)})"
            for k in KEYS if rng.random() < 0.85]
    seed += [link(rng) for _ in range(rng.randint(0, 14))]
    body = [statement(rng) for _ in range(rng.randint(1, 12))]
    return seed, body, rng.random() < 0.35


def stamped_out(payload):
    doc = json.loads(payload)
    for k in ("_created_unix", "_updated_unix"):
        doc.pop(k, None)
    return doc


def state(db, stamps=True):
    docs = sorted((h.slug, h.payload if stamps else stamped_out(h.payload))
                  for h in db.query("SELECT * FROM t"))
    order = [h.slug for h in db.query("SELECT * FROM t")]
    graph = {}
    for k in KEYS:
        slug = f"t/{k}"
        graph[slug] = ([(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(slug)],
                       [(e.from_slug, e.edge_type, e.meta_json) for e in db.edges_to(slug)])
    return docs, order, graph, db.edge_count()


def committed(db, body):
    db.execute("BEGIN")
    for sql in body:
        db.execute(sql)
    db.execute("COMMIT")


def opened(case, path):
    seed, _, compacted = case
    shutil.rmtree(path, ignore_errors=True)
    db = DB(path) if compacted else DB()
    for sql in seed:
        db.execute(sql)
    if compacted:
        db.compact()
    return db


def check(case, root):
    """What went wrong with the case, or None."""
    body = case[1]
    db = opened(case, os.path.join(root, "a"))
    twin = opened(case, os.path.join(root, "b"))
    try:
        before = state(db)
        db.execute("BEGIN")
        for sql in body:
            db.execute(sql)
        db.execute("DROP TABLE no_such_table")
        try:
            db.execute("COMMIT")
            return "the failing COMMIT succeeded"
        except OSError as e:
            # Only the statement made to fail may end it; an error of the body is a finding.
            if str(e) != MADE_TO_FAIL:
                return f"the COMMIT failed with {e}, not the error it was made to end in"
        after = state(db)
        if after != before:
            return f"after the failed COMMIT:\n  before {before}\n  after  {after}"
        # What the undo left must carry the same statements as a database that never failed.
        committed(db, body)
        committed(twin, body)
        if state(db, False) != state(twin, False):
            return (f"committed after the failure:\n  {state(db, False)}\n"
                    f"  twin {state(twin, False)}")
        return None
    except OSError as e:
        return f"error: {e}"
    finally:
        db.close()
        twin.close()


def shrink(case, root):
    seed, body, compacted = case
    seed = drop_while_failing(seed, lambda s: bool(check((s, body, compacted), root)))
    body = drop_while_failing(body, lambda b: bool(b) and bool(check((seed, b, compacted), root)))
    return (seed, body, compacted)


def test_a_failed_commit_puts_every_edge_list_back_in_order(tmp_path):
    seed, cases = 20261214, 0
    root = str(tmp_path)
    for _ in rounds(ROUNDS_FAILED_COMMIT, "QV_ROLLBACK_FUZZ_SECONDS"):
        case = generate(random.Random(seed))
        if check(case, root):
            small = shrink(case, root)
            raise AssertionError(
                f"seed {seed}: {check(small, root)}\nreproduction (seed statements, body, "
                f"compacted):\n{json.dumps(small, indent=1)}")
        seed += 1
        cases += 1
    print(f"\n{cases} failed commits put the graph back")
