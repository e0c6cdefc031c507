"""Random directories read on every read-only road: the full writable open is the reference,
and the read-only open, the paged open and a remote open of the published directory must
answer as it does, on documents, listings, edges, SELECTs, MATCH walks, text, vectors,
spatial predicates and views. A small model of the documents, kept beside the writes, checks
`get` and `SELECT *` so that a fault every road shares is caught too. A read-only open
beside the writer, before it closes, must answer as the writer does.

Each directory is built by random writes with checkpoints among them, and is left either
checkpointed or with a log tail. A remote open reads no log: a directory with a tail is
published as it lies, and must answer as a copy taken at its checkpoint, and published again
from a checkpointed copy, which must answer as the full open; that copy is also opened
read-only, and since a
checkpoint lists members in another order than a replay, the published roads are held to
the reference up to the order of rows no ORDER BY fixes. Groups, DISTINCT values and MATCH
rows without an ORDER BY are compared as sets on every road. In half the cases the roads
other than the reference answer with every scan cut into parts of a few documents.

Only statements and edge writes may be refused (an index made twice, an edge to a removed
document); any other refused write fails the case. Each family of queries must find rows in a
share of its answers, so that roads agreeing on nothing do not pass.

QV_READROADS_SEED picks the first seed; the run is CASES cases, or with
QV_READROADS_SECONDS=<n> a soak of n seconds. A failure is shrunk to a short list of writes and the one answer that differs,
and printed as a reproduction."""
import collections
import json
import os
import pathlib
import random
import re
import shutil

import pytest

from quorvel import DB
from shrinking import drop_chunks_while_failing
from test_remote_open import BUCKET, moto, open_remote, publish  # noqa: F401 (moto is a fixture)
from case_rounds import rounds

SEED = int(os.environ.get("QV_READROADS_SEED", "1"))
CASES = 8

COLLECTIONS = ("people", "teams", "città")
KEYS = ["a", "b", "c", "d", "e", "f", "g", "h", "zoë", "日本", "ñ-1", "x y", "k9", "k10"]
WORDS = "fox apple river stone cloud amber violet copper ŝipo über".split()
CITIES = ["Oslo", "Rome", "Kyiv", "Łódź"]
SYSTEM = ("_created_unix", "_updated_unix", "_id", "_key")
INDEXES = ["btree (n)", "hash (city)", "gin (s)", "gist (s)", "bm25 (s)", "search (s, city)",
           "hnsw (emb)", "spatial (geometry)", "btree (f)"]
EDGE_TYPES = ("knows", "likes")
# Kept within 2^53: a filter compares numbers as doubles.
NUMBERS = [0, 1, -1, 7, 42, -300, 2 ** 53, -(2 ** 53), 1000]
FLOATS = [0.0, -0.0, 1.5, -2.25, 0.1, 1e300, -1e-300, 3.0]


def random_value(rnd):
    """A value of any JSON kind, long strings and numbers past 2^53 included."""
    k = rnd.randrange(9)
    if k == 0:
        return None
    if k == 1:
        return rnd.random() < 0.5
    if k == 2:
        return rnd.choice([2 ** 63 - 1, -(2 ** 63), 2 ** 53 + 1, -(2 ** 60) - 3])
    if k == 3:
        return rnd.choice(FLOATS)
    if k == 4:
        return "ü" * 40000 + "end"  # more than 65,535 bytes
    if k == 5:
        return [rnd.randrange(5), "é", None, [1.5]]
    if k == 6:
        return {"ключ": rnd.randrange(3), "nested": {"a": [True]}}
    return rnd.choice(WORDS)


def random_doc(rnd, slug):
    coll = slug.split("/")[0]
    doc = {}
    k = rnd.random()
    if k < 0.8:
        doc["_collection"] = coll
    elif k < 0.95:  # filed under another collection's slug
        doc["_collection"] = rnd.choice(COLLECTIONS)
    if rnd.random() < 0.85:
        doc["n"] = rnd.choice(NUMBERS) if rnd.random() < 0.3 else rnd.randrange(-20, 20)
    elif rnd.random() < 0.5:
        doc["n"] = rnd.choice(["7", None, 1.5])
    if rnd.random() < 0.7:
        doc["f"] = rnd.choice(FLOATS)
    if rnd.random() < 0.8:
        doc["city"] = rnd.choice(CITIES)
    if rnd.random() < 0.8:
        doc["s"] = " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(1, 6)))
        if rnd.random() < 0.05:
            doc["s"] += " " + "amber" * 14000  # a long text in the indexed field
    if rnd.random() < 0.5:
        lon, lat = round(rnd.uniform(0, 1), 4), round(rnd.uniform(41, 42), 4)
        doc["geometry"] = {"type": "Point", "coordinates": [lon, lat]}
        if rnd.random() < 0.5:
            d = round(rnd.uniform(0.1, 0.8), 4)
            ring = [[lon, lat], [lon + d, lat], [lon + d, lat + d], [lon, lat + d], [lon, lat]]
            doc["geometry"] = rnd.choice([{"type": "Polygon", "coordinates": [ring]},
                                          {"type": "LineString", "coordinates": ring[:3]}])
    for _ in range(rnd.randrange(3)):
        doc[rnd.choice(["v", "ünï", "w", "big"])] = random_value(rnd)
    return doc


def random_slug(rnd):
    return f"{rnd.choice(COLLECTIONS)}/{rnd.choice(KEYS)}"


def random_ops(rnd, n, views, put, tables=(), linked=None):
    """Random writes; edges and vectors mostly go to documents `put` names, edge updates to
    edges `linked` holds (both lists grow with the writes)."""
    linked = [] if linked is None else linked

    def known():
        return rnd.choice(put) if put and rnd.random() < 0.85 else random_slug(rnd)

    def by_key():
        return ("by_key", rnd.choice(["UPDATE", "DELETE"]), rnd.choice(COLLECTIONS),
                rnd.choice(KEYS), rnd.randrange(-20, 20))

    ops = []
    for _ in range(n):
        k = rnd.random()
        if k < 0.45:
            slug = random_slug(rnd)
            put.append(slug)
            ops.append(("put", slug, random_doc(rnd, slug)))
        elif k < 0.5:
            ops.append(("remove", known()))
        elif k < 0.68:
            meta = {"w": rnd.randrange(5)}
            if rnd.random() < 0.5:
                meta["tag"] = rnd.choice(["é", "x", None, 1.5])
            ops.append(("link", known(), known(), rnd.choice(EDGE_TYPES), meta))
            linked.append(ops[-1][1:])
        elif k < 0.71:
            if linked and rnd.random() < 0.6:
                a, b, t, meta = rnd.choice(linked)
                ops.append(rnd.choice([("unlink", a, b, t), ("unlink_where", a, b, t, meta),
                                       ("update_edge", a, b, t, meta, {"w": 7, "tag": "ü"})]))
            else:
                ops.append(("unlink", known(), known(), rnd.choice(EDGE_TYPES)))
        elif k < 0.82:
            if rnd.random() < 0.85:
                ops.append(("vector", known(), [round(rnd.uniform(-1, 1), 3) for _ in range(3)]))
            else:  # a second field, given its first vectors before or after a checkpoint
                ops.append(("vector", known(), [round(rnd.uniform(-1, 1), 3) for _ in range(2)], "emb2"))
        elif k < 0.85:
            kind = rnd.randrange(7)
            if kind == 0:  # a batch, a slug in it now and then twice
                slugs = [random_slug(rnd) for _ in range(rnd.randrange(1, 6))]
                put.extend(slugs)
                ops.append(("many", [(slug, random_doc(rnd, slug)) for slug in slugs]))
            elif kind == 1:
                ops.append(("links", [(known(), known(), rnd.choice(EDGE_TYPES))
                                      for _ in range(rnd.randrange(1, 4))]))
            elif kind == 2:
                coll, key = rnd.choice(COLLECTIONS), rnd.choice(KEYS)
                vec = [round(rnd.uniform(-1, 1), 3) for _ in range(3)] if coll in tables else None
                put.append(f"{coll}/{key}")
                ops.append(("insert", coll, key, rnd.randrange(-20, 20), rnd.choice(CITIES), vec))
            elif kind == 4 and tables:  # rewrites the members of a declared table
                ops.append(("alter", rnd.choice(tables), rnd.choice(["RENAME", "DROP"])))
            elif kind == 3:  # a transaction, now and then made to fail at its COMMIT
                ops.append(("txn", [by_key() for _ in range(rnd.randrange(1, 4))], rnd.random() < 0.3))
            else:
                ops.append(by_key())
        elif k < 0.9:
            ops.append(("sql", f"CREATE INDEX ON {rnd.choice(COLLECTIONS)} USING {rnd.choice(INDEXES)}"))
        elif k < 0.92 and views < 2:
            views += 1
            src = rnd.choice(COLLECTIONS)
            ops.append(("sql", f"CREATE MATERIALIZED VIEW view{views} AS SELECT * FROM {src} "
                               f"WHERE n > {rnd.randrange(-5, 5)}"))
        elif k < 0.95 and views:
            ops.append(("sql", f"REFRESH VIEW view{rnd.randrange(1, views + 1)}"))
        else:
            ops.append(("compact",))
    return ops


def random_case(rnd):
    """Indexes, writes, a checkpoint, and writes after it: removals and puts again of what it
    filed among them. Left checkpointed about a third of the time."""
    tables = rnd.sample(COLLECTIONS, rnd.randrange(3))
    ops = [("sql", f"CREATE TABLE {c} (n INTEGER, city TEXT, emb VECTOR)") for c in tables]
    ops += [("sql", f"CREATE INDEX ON {c} USING {index}")
            for c in COLLECTIONS for index in rnd.sample(INDEXES, rnd.randrange(2, 8))]
    put, linked = [], []
    ops += random_ops(rnd, rnd.randrange(40, 90), 0, put, tables, linked)
    ops.append(("compact",))
    views = sum(1 for op in ops if op[0] == "sql" and op[1].startswith("CREATE MATERIALIZED"))
    for _ in range(rnd.randrange(5, 20)):
        if put and rnd.random() < 0.5:
            slug = rnd.choice(put)
            ops.append(("remove", slug) if rnd.random() < 0.4 else ("put", slug, random_doc(rnd, slug)))
        else:
            ops.extend(random_ops(rnd, 1, views, put, tables, linked))
    if rnd.random() < 0.35:
        ops.append(("compact",))
    return ops


def by_key_sql(op):
    _, verb, coll, key, n = op
    if verb == "UPDATE":
        return f"UPDATE {coll} SET n = {n} WHERE _key = '{key}'"
    return f"DELETE FROM {coll} WHERE _key = '{key}'"


def by_key_model(op, model):
    """What an UPDATE or DELETE by key does: to every member of the collection with that
    key, whichever slug it is filed under."""
    _, verb, coll, key, n = op
    for s in [s for s, d in model.items() if d.get("_collection") == coll and s.split("/", 1)[1] == key]:
        if verb == "UPDATE":
            model[s] = {**model[s], "n": n}
        else:
            del model[s]


class WriteRefused(Exception):
    """A write no road may refuse was refused: the directory would not hold what the case
    meant it to, and every road would agree on less."""


# The writes the database may refuse, with the words of the refusal: a view whose rows share
# a key (made or refreshed), edge writes (an end that is gone) and an ALTER of a column
# dropped or renamed already. Every other write, index statements included, must succeed.
MAY_REFUSE = {"sql": "materialized view", "link": "", "links": "", "unlink": "",
              "unlink_where": "", "update_edge": "", "alter": "column '(n|city)' does not exist"}


def apply(db, op, model):
    kind = op[0]
    try:
        if kind == "put":
            db.put(op[1], json.dumps(op[2]))
            model[op[1]] = op[2]
        elif kind == "remove":
            db.remove(op[1])
            model.pop(op[1], None)
        elif kind == "many":
            db.put_many([(slug, json.dumps(doc)) for slug, doc in op[1]])
            model.update(op[1])
        elif kind == "links":
            db.link_many(op[1])
        elif kind == "insert":
            _, coll, key, n, city, vec = op
            cols, values = "_key, n, city", f"'{key}', {n}, '{city}'"
            if vec is not None:  # a declared vector column: stored as the field's vector
                cols, values = cols + ", emb", values + f", {vec}"
            db.execute(f"INSERT INTO {coll} ({cols}) VALUES ({values})")
            model[f"{coll}/{key}"] = {"_collection": coll, "n": n, "city": city}
        elif kind == "by_key":
            db.execute(by_key_sql(op))
            by_key_model(op, model)
        elif kind == "txn":
            db.execute("BEGIN")
            try:
                for statement in op[1]:
                    db.execute(by_key_sql(statement))
                if op[2]:
                    db.execute("DROP TABLE nowhere")
                db.execute("COMMIT")
            except OSError:
                try:
                    db.execute("ROLLBACK")  # when the failure came before the COMMIT
                except OSError:
                    pass
                if not op[2]:
                    raise
                return  # a failed COMMIT applies none of its statements
            for statement in op[1]:
                by_key_model(statement, model)
        elif kind == "alter":
            _, coll, verb = op
            if verb == "RENAME":
                db.execute(f"ALTER TABLE {coll} RENAME COLUMN city TO town")
            else:
                db.execute(f"ALTER TABLE {coll} DROP COLUMN n")
            for slug, doc in list(model.items()):
                if doc.get("_collection") != coll:
                    continue
                doc = dict(doc)
                if verb == "RENAME" and "city" in doc:
                    doc["town"] = doc.pop("city")
                elif verb == "DROP":
                    doc.pop("n", None)
                model[slug] = doc
        elif kind == "unlink_where":
            db.unlink_where(op[1], op[2], op[3], json.dumps(op[4]))
        elif kind == "update_edge":
            db.update_edge(op[1], op[2], op[3], json.dumps(op[4]), json.dumps(op[5]))
        elif kind == "link":
            db.link_meta(op[1], op[2], op[3], json.dumps(op[4]))
        elif kind == "unlink":
            db.unlink(op[1], op[2], op[3])
        elif kind == "vector":
            db.put_vector(op[1], op[3] if len(op) > 3 else "emb", op[2])
        elif kind == "sql":
            db.execute(op[1])
        elif kind == "compact":
            db.compact()
    except OSError as e:
        # A write the database refuses changes nothing, and the model with it.
        if kind not in MAY_REFUSE or not re.search(MAY_REFUSE[kind], str(e)):
            raise WriteRefused(f"{op[:2]!r} refused: {e}") from e


def random_queries(rnd):
    qs = []
    for c in COLLECTIONS:
        qs.append(("rows", f"SELECT * FROM {c} ORDER BY _id"))
    for _ in range(14):
        c = rnd.choice(COLLECTIONS)
        x = rnd.choice(NUMBERS[:6] + [rnd.randrange(-20, 20)])
        cond = rnd.choice([
            f"n > {x}", f"n = {x}", f"n BETWEEN {x} AND {x + 10}", f"n IN ({x}, 3, -4)",
            f"city = '{rnd.choice(CITIES)}'", f"s LIKE '%{rnd.choice(WORDS)[:3]}%'",
            f"s ILIKE '{rnd.choice(WORDS).upper()}%'", "f < 0", "f = 0", "n IS NULL",
            f"NOT (n < {x})", f"city = '{rnd.choice(CITIES)}' OR n <= {x}", "v IS NOT NULL",
            f"f >= {rnd.choice([-0.0, 0.1, 1.5, -2.25])}"])
        shape = rnd.randrange(6)
        if shape == 0:
            qs.append(("rows", f"SELECT _id, n, f, city FROM {c} WHERE {cond} ORDER BY _id"))
        elif shape == 1:
            qs.append(("rows", f"SELECT _id, n FROM {c} WHERE {cond} ORDER BY n DESC, _id "
                               f"LIMIT {rnd.randrange(1, 6)} OFFSET {rnd.randrange(3)}"))
        elif shape == 2:
            qs.append(("set", f"SELECT city, COUNT(*) AS k, SUM(n) AS t, MIN(f) AS lo, MAX(n) AS hi "
                              f"FROM {c} WHERE {cond} GROUP BY city"))
        elif shape == 3:
            qs.append(("set", f"SELECT DISTINCT {rnd.choice(['city', 'n', 'f'])} FROM {c} WHERE {cond}"))
        elif shape == 4:
            qs.append(("rows", f"SELECT COUNT(*) AS k, AVG(n) AS m FROM {c} WHERE {cond}"))
        else:  # the sorted field alone: rows tied on it show alike whichever comes first
            field, way = rnd.choice(["n", "f"]), rnd.choice(["", " DESC"])
            qs.append(("rows", f"SELECT {field} FROM {c} ORDER BY {field}{way} LIMIT {rnd.randrange(1, 8)}"))
    for _ in range(4):
        a, t = rnd.choice(COLLECTIONS), rnd.choice(EDGE_TYPES)
        qs.append(("set", f"SELECT a._key AS x, b._key AS y, e.w AS w, e.tag AS tag "
                          f"FROM MATCH (a:{a})-[e:{t}]->(b) WHERE e.w >= {rnd.randrange(4)}"))
        qs.append(("set", f"SELECT DISTINCT b._id AS y FROM MATCH (a:{a})-[:{t}*1..2]->(b) "
                          f"WHERE a._key = '{rnd.choice(KEYS)}'"))
        qs.append(("set", f"SELECT b.city AS city, COUNT(*) AS k FROM MATCH (a:{a})<-[:{t}]-(b) "
                          f"GROUP BY b.city"))
    for c in COLLECTIONS:
        word = rnd.choice(WORDS)
        qs.append(("rows", f"SELECT _id, BM25(s, '{word} {rnd.choice(WORDS)}') AS sc FROM {c} ORDER BY _id"))
        qs.append(("rows", f"SELECT _id FROM {c} WHERE SEARCH('{word}') ORDER BY _id"))
        qs.append(("rows", f"SELECT _id FROM {c} WHERE SEARCH('{word[:-1]}x', typo => 1) ORDER BY _id"))
        vec = [round(rnd.uniform(-1, 1), 3) for _ in range(3)]
        qs.append(("rows", f"SELECT _id FROM {c} WHERE VECTOR_NEAR(emb, {vec}, {rnd.randrange(1, 6)})"))
        lon, lat = round(rnd.uniform(0, 1), 3), round(rnd.uniform(41, 42), 3)
        qs.append(("rows", f"SELECT _id FROM {c} WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), "
                           f"{rnd.randrange(20000, 120000)}) ORDER BY _id"))
        qs.append(("rows", f"SELECT _id FROM {c} ORDER BY ST_DISTANCE(geometry, POINT({lon} {lat})) "
                           f"ASC LIMIT {rnd.randrange(1, 5)}"))
        d = round(rnd.uniform(0.05, 0.5), 3)
        area = f"POLYGON(({lon} {lat}, {lon + d} {lat}, {lon + d} {lat + d}, {lon} {lat + d}, {lon} {lat}))"
        qs.append(("rows", f"SELECT _id FROM {c} WHERE ST_{rnd.choice(['INTERSECTS', 'WITHIN'])}"
                           f"(geometry, {area}) ORDER BY _id"))
        qs.append(("rows", f"SELECT _id FROM {c} WHERE ST_CONTAINS(geometry, POINT({lon} {lat})) "
                           f"ORDER BY _id"))
    for v in (1, 2):
        qs.append(("rows", f"SELECT * FROM view{v} ORDER BY _id"))
    return qs


def edges(hits):
    return sorted((h.from_slug or "", h.to_slug or "", h.edge_type or "", h.meta_json or "") for h in hits)


def answers(db, queries, only=None):
    """Every answer of the roads, by key; an error is kept as its message (and never agrees)."""
    slugs = sorted({f"{c}/{k}" for c in COLLECTIONS for k in KEYS} | {"nowhere/a", "people/zzz"})
    calls = {
        "all_slugs": lambda: sorted(db.all_slugs()),
        "counts": lambda: (db.node_count(), db.edge_count()),
        "collection_names": lambda: sorted(db.collection_names()),
        "edge_schema": lambda: sorted(db.edge_schema()),
        "bm25_search": lambda: sorted(db.bm25_search("s", "amber fox über", 200)),
    }
    for s in slugs:
        calls[("get", s)] = lambda s=s: db.get(s)
        calls[("contains", s)] = lambda s=s: db.contains(s)
        calls[("edges", s)] = lambda s=s: (edges(db.edges_from(s)), edges(db.edges_to(s)))
        calls[("vector", s)] = lambda s=s: (db.get_vector(s, "emb"), db.get_vector(s, "emb2"))
    for c in COLLECTIONS:
        calls[("edge_types", c)] = lambda c=c: sorted(db.edge_types_from_collection(c))
        for d in COLLECTIONS:
            calls[("between", c, d)] = lambda c=c, d=d: edges(db.edges_between(c, d))
    for text in ["SHOW TABLES", "SHOW EDGES"] + [f"SHOW EDGES FROM {c}" for c in COLLECTIONS] + \
            [f"SHOW {c}" for c in COLLECTIONS]:
        calls[("show", text)] = lambda text=text: [(h.slug, h.payload) for h in db.show(text)]
    for kind, q in queries:
        calls[(kind, q)] = lambda q=q: [(h.slug, h.payload) for h in db.query(q)]
    out = {}
    for key, call in calls.items():
        if only is not None and key != only:
            continue
        try:
            out[key] = ("ok", call())
        except Exception as e:  # noqa: BLE001 - compared, and an error fails the case
            out[key] = ("raised", f"{type(e).__name__}: {e}")
    return out


def without_empty_tables(key, value):
    """SHOW TABLES without its rows of no members, for a road read across a checkpoint the
    reference did not take: a collection a move emptied keeps its name until a checkpoint,
    whose files name only collections with members."""
    if key != ("show", "SHOW TABLES") or value[0] != "ok":
        return value
    return ("ok", [(slug, p) for slug, p in value[1] if json.loads(p)["count"] != 0])


def differs(key, have, want, reordered=False):
    """Whether a road's answer parts from the reference's; an error never agrees. `reordered`:
    the road reads the directory as a checkpoint of it left it."""
    if reordered:
        have, want = without_empty_tables(key, have), without_empty_tables(key, want)
    if have[0] != "ok" or want[0] != "ok":
        return True
    if reordered or key[0] == "set":
        return loose(key, have) != loose(key, want)
    return have != want


def loose(key, value):
    """An answer up to what a checkpoint may change: the order of rows no ORDER BY fixes,
    which of 0.0 and -0.0 a group or DISTINCT shows first, and the spacing and member order
    of a document's text."""
    if value[0] != "ok" or not isinstance(key, tuple):
        return value
    if key[0] == "get" and value[1] is not None:  # a checkpoint writes each document anew
        return ("ok", json.dumps(json.loads(value[1]), sort_keys=True))
    if key[0] == "show":  # sizes count the documents' text
        return ("ok", sorted(json.dumps({k: v for k, v in json.loads(p).items() if k != "size_bytes"},
                                        sort_keys=True) for _, p in value[1]))
    if key[0] not in ("set", "rows"):
        return value
    rows = [(slug, json.loads(p, parse_float=lambda t: float(t) + 0.0)) for slug, p in value[1]]
    text = [(slug, json.dumps(p, sort_keys=True)) for slug, p in rows]
    unordered = key[0] == "set" or ("ORDER BY" not in key[1] and "VECTOR_NEAR" not in key[1])
    return ("ok", sorted(text) if unordered else text)


def plain(text):
    doc = json.loads(text)
    for k in SYSTEM:
        doc.pop(k, None)
    return doc


def model_faults(model, got, views):
    """Where the reference parts from the model of the documents."""
    faults = []
    for key, (status, value) in got.items():
        if status != "ok":
            continue
        if key[0] == "get" and not key[1].startswith(views):
            want = model.get(key[1])
            if (value is None) != (want is None) or (want is not None and plain(value) != want):
                faults.append((key, f"model {want!r}"))
            elif value is not None and (json.loads(value)["_id"], json.loads(value)["_key"]) != \
                    (key[1], key[1].split("/", 1)[1]):
                faults.append((key, "_id or _key not those of the slug"))
        elif key[0] == "rows" and key[1].startswith("SELECT * FROM ") and "view" not in key[1]:
            c = key[1].split()[3]
            want = sorted((s, json.dumps(d, sort_keys=True)) for s, d in model.items()
                          if d.get("_collection") == c)
            # A declared vector column shows in the row; the vectors are compared apart.
            have = sorted((s, json.dumps({k: v for k, v in plain(p).items() if k != "emb"},
                                         sort_keys=True)) for s, p in value)
            if have != want:
                faults.append((key, f"model has {len(want)} rows"))
    return faults


def build(root, ops, beside=None):
    """The directory of `ops`, the model of its documents, and, when the log holds writes
    after the last checkpoint, a copy of the directory as that checkpoint left it (or None).
    `beside` is called with the writer before it closes."""
    shutil.rmtree(root, ignore_errors=True)
    path, at_checkpoint = os.path.join(root, "db"), None
    compacts = [i for i, op in enumerate(ops) if op[0] == "compact"]
    model = {}
    db = DB(path)
    try:
        for i, op in enumerate(ops):
            apply(db, op, model)
            if compacts and i == compacts[-1] and i + 1 < len(ops):
                db.close()
                at_checkpoint = os.path.join(root, "at-checkpoint")
                shutil.copytree(path, at_checkpoint)
                db = DB(path)
        if beside:
            beside(db, path)
    finally:
        db.close()
    return path, model, at_checkpoint


def publish_checkpointed(s3, root, path, ops, prefix):
    """Publishes the directory as its last checkpoint wrote it, after a checkpoint of a copy
    when the log holds writes after it; returns the directory published."""
    tail = not ops or ops[-1][0] != "compact"
    published = path
    if tail:
        published = os.path.join(root, "checkpointed")
        shutil.copytree(path, published)
        with DB(published) as db:
            db.compact()
    publish(s3, pathlib.Path(published), prefix)
    return published, tail


COUNTER = [0]


def answers_split(db, queries, only, parallel):
    """answers(), with `parallel` every scan cut into morsels of a few documents that the
    pool's threads answer at once (the reference scans in one piece)."""
    if not parallel:
        return answers(db, queries, only)
    os.environ["QV_FORCE_PARALLEL_SCAN"] = "1"
    try:
        return answers(db, queries, only)
    finally:
        del os.environ["QV_FORCE_PARALLEL_SCAN"]


def query_kind(q):
    """The family of a query, for the floor of answers with rows."""
    for kind, mark in (("match", "MATCH"), ("vector", "VECTOR_NEAR"), ("spatial", "ST_"),
                       ("search", "SEARCH("), ("bm25", "BM25("), ("group", "GROUP BY"),
                       ("view", "FROM view")):
        if mark in q:
            return kind
    return "filter"


def run_case(root, moto_server, ops, queries, budget, parallel, only=None, tally=None):
    """The first difference among the roads as (key, text), or None. `tally` counts, by
    family, the queries compared and those whose reference answer had rows."""
    endpoint, s3 = moto_server
    beside = []

    def read_beside(writer, path):
        # The writer still open: its log unclosed, its files appended to since the checkpoint.
        with DB.open_read_only(path) as db:
            beside.append((answers(writer, queries, only), answers_split(db, queries, only, parallel)))

    try:
        path, model, at_checkpoint = build(root, ops, read_beside)
    except WriteRefused as e:
        return "write", str(e)
    for key, want in beside[0][0].items():
        if differs(key, beside[0][1][key], want):
            return key, f"read-only open beside the writer {beside[0][1][key][1]!r}\n  writer {want[1]!r}"
    shutil.copytree(path, os.path.join(root, "paged"))
    COUNTER[0] += 1
    prefix = f"roads/{COUNTER[0]}"
    published, tail = publish_checkpointed(s3, root, path, ops, prefix)
    with DB(path) as db:
        ref = answers(db, queries, only)
    views = tuple(f"view{v}/" for v in (1, 2))
    for key, value in ref.items():
        if value[0] != "ok":
            return key, f"the full open raised {value[1]}"
    for key, why in model_faults(model, ref, views):
        return key, f"full open {ref[key][1]!r}, {why}"
    if tally is not None:
        for key, (_, value) in ref.items():
            if key[0] in ("rows", "set"):
                kind = query_kind(key[1])
                tally[kind, "compared"] += 1
                tally[kind, "rows"] += bool(value)
    roads = [("read-only", lambda: DB.open_read_only(path), False),
             ("paged", lambda: DB.open_paged(os.path.join(root, "paged")), False)]
    if tail:
        roads.append(("read-only of the checkpointed copy", lambda: DB.open_read_only(published), True))
    roads.append(("remote", lambda: open_remote(endpoint, f"s3://{BUCKET}/{prefix}", budget=budget), tail))
    for name, opener, reordered in roads:
        try:
            db = opener()
        except OSError as e:
            return "open", f"{name} open raised {e}"
        with db:
            got = answers_split(db, queries, only, parallel)
        for key, want in ref.items():
            if differs(key, got[key], want, reordered):
                return key, f"{name} {got[key][1]!r}\n  full open {want[1]!r}"
    if at_checkpoint:
        # Published as it lies, log and all: what the checkpoint wrote, and none of the log.
        publish(s3, pathlib.Path(path), prefix + "-as-is")
        with DB.open_read_only(at_checkpoint) as db:
            want_all = answers(db, queries, only)
        try:
            db = open_remote(endpoint, f"s3://{BUCKET}/{prefix}-as-is", budget=budget)
        except OSError as e:
            return "open", f"remote open of the directory with its log raised {e}"
        with db:
            got = answers_split(db, queries, only, parallel)
        for key, want in want_all.items():
            if differs(key, got[key], want):
                return key, (f"remote open of the directory with its log {got[key][1]!r}\n"
                             f"  read-only open at its checkpoint {want[1]!r}")
    return None


def short_repr(value):
    """repr() that writes a long run of one repeated piece of text as a product, so that a
    reproduction of a few writes prints in a few lines and still runs."""
    if isinstance(value, str):
        m = re.search(r"(.{1,8}?)\1{49,}", value, re.S)
        if m:
            unit, count = m.group(1), len(m.group(0)) // len(m.group(1))
            end = m.start() + len(unit) * count
            return f"({value[:m.start()]!r} + {unit!r} * {count} + {short_repr(value[end:])})"
        return repr(value)
    if isinstance(value, (list, tuple)):
        inner = ", ".join(short_repr(v) for v in value)
        return f"[{inner}]" if isinstance(value, list) else f"({inner}{',' if len(value) == 1 else ''})"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{short_repr(k)}: {short_repr(v)}" for k, v in value.items()) + "}"
    return repr(value)


ROAD_NAMES = ("read-only open beside the writer", "read-only of the checkpointed copy",
              "read-only", "paged", "remote open of the directory with its log", "remote",
              "the full open raised", "full open")


def reason(key, text):
    """What kind of failure a case's (key, text) is: the road that parted from the reference,
    or for a refused write the refusal's words without the names in them."""
    if key == "write":
        return re.sub(r"'[^']*'", "''", text)
    return next((name for name in ROAD_NAMES if text.startswith(name)), text.split(" ")[0])


def shrink(tmp_path, moto_server, ops, queries, budget, parallel, key, text):
    """Fewer writes, then only the query that differs: halves first, then one at a time. A
    shorter list that fails another way (another road, another refusal) is not taken."""
    qs = [q for q in queries if q == key] if key in queries else []
    want = reason(key, text)

    def fails(trial):
        again = run_case(str(tmp_path / "shrink"), moto_server, trial, qs, budget, parallel, key)
        return again is not None and again[0] == key and reason(key, again[1]) == want

    return drop_chunks_while_failing(ops, fails)


def test_every_read_road_answers_as_the_full_open(tmp_path, moto):
    seed, cases = SEED, 0
    tally = collections.Counter()
    for _ in rounds(CASES, "QV_READROADS_SECONDS"):
        rnd = random.Random(seed)
        ops, queries = random_case(rnd), random_queries(rnd)
        budget, parallel = rnd.choice([0, 1 << 16, 1 << 20]), rnd.random() < 0.5
        failure = run_case(str(tmp_path / f"case{seed}"), moto, ops, queries, budget, parallel,
                           tally=tally)
        if failure:
            key, text = failure
            small = shrink(tmp_path, moto, ops, queries, budget, parallel, key, text)
            again = run_case(str(tmp_path / "again"), moto, small,
                             [key] if key in queries else [], budget, parallel, key)
            raise AssertionError(
                f"seed {seed}: {key}: {text}\nreproduction (budget {budget}, scans in parts: "
                f"{parallel}):\nops = {short_repr(small)}\nquery = {key!r}\n{short_repr(again)}")
        shutil.rmtree(tmp_path / f"case{seed}", ignore_errors=True)
        seed += 1
        cases += 1
    # A floor, well below the default run's shares (a third of the MATCH queries, over half
    # of most other families): in every family a tenth of the answers compared had rows, so
    # roads agreeing on nothing cannot pass.
    for kind in ("filter", "group", "match", "vector", "spatial", "search", "bm25", "view"):
        assert tally[kind, "rows"] >= max(1, tally[kind, "compared"] // 10), (kind, dict(tally))


def vectors_after_a_checkpoint(path):
    """A directory whose vector file holds, past what its checkpoint wrote, the vectors put
    after it (a writer appends them at once); returns the vectors as the checkpoint left them."""
    with DB(str(path)) as db:
        for i in range(4):
            db.put(f"people/p{i}", json.dumps({"_collection": "people", "n": i}))
        for i in range(3):
            db.put_vector(f"people/p{i}", "emb", [float(i), 1.0, -1.0])
        db.compact()
        db.put_vector("people/p1", "emb", [9.0, 9.0, 9.0])
        db.put_vector("people/p3", "emb", [3.0, 3.0, 3.0])
        db.put_vector("people/p0", "late", [1.0, 2.0])  # a field the checkpoint never saw
    return [[0.0, 1.0, -1.0], [1.0, 1.0, -1.0], [2.0, 1.0, -1.0], None]


def test_published_vectors_are_those_the_checkpoint_wrote(tmp_path, moto):
    endpoint, s3 = moto
    path = tmp_path / "db"
    want = vectors_after_a_checkpoint(path)
    assert (path / "vectors_emb.bin").stat().st_size > 3 * 24
    publish(s3, path, "roads/vectors-tail")
    with open_remote(endpoint, f"s3://{BUCKET}/roads/vectors-tail") as db:
        assert [db.get_vector(f"people/p{i}", "emb") for i in range(4)] == want
        assert db.get_vector("people/p0", "late") is None
        assert db.query("SELECT _key FROM people WHERE VECTOR_NEAR(emb, [3.0, 3.0, 3.0], 1)")[0].slug \
            == "people/p2"


@pytest.mark.parametrize("case, message", [
    ("damaged", "^vectors_emb.bin is damaged or does not belong to this checkpoint: its bytes fail "
                "their checksum$"),
    ("cut", "^vectors_emb.bin is damaged or does not belong to this checkpoint: it holds 10 bytes "
            "where the checkpoint wrote 72$"),
    ("missing", "^fetching vectors_emb.bin: "),
])
def test_a_vector_file_unlike_the_checkpoints_is_refused(tmp_path, moto, case, message):
    # Vectors exist nowhere else: an open without them would answer as if none were put.
    endpoint, s3 = moto
    path = tmp_path / "db"
    vectors_after_a_checkpoint(path)
    body = (path / "vectors_emb.bin").read_bytes()
    kw = {"damaged": {"replace": {"vectors_emb.bin": body[:20] + bytes([body[20] ^ 0x40]) + body[21:]}},
          "cut": {"replace": {"vectors_emb.bin": body[:10]}},
          "missing": {"skip": ("vectors_emb.bin",)}}[case]
    publish(s3, path, f"roads/vectors-{case}", **kw)
    with pytest.raises(OSError, match=message):
        open_remote(endpoint, f"s3://{BUCKET}/roads/vectors-{case}")


def test_show_tables_names_emptied_collections_alike_on_every_open(tmp_path):
    """A removal or a move that empties a collection drops its name at once, as the next
    checkpoint would: on a paged open too, whose collections the files name."""
    path = str(tmp_path / "d")

    def tables(db):
        return [(json.loads(h.payload)["name"], json.loads(h.payload)["count"])
                for h in db.query("SHOW TABLES")]

    with DB(path) as db:
        for slug in ("a/1", "b/1", "c/1", "c/2", "m/1", "t/1"):
            db.put(slug, json.dumps({"_collection": slug.split("/")[0]}))
        db.compact()
        db.remove("a/1")  # emptied by a removal: gone
        db.put("m/1", json.dumps({"_collection": "b"}))  # emptied by a move: gone too
        db.execute("DELETE FROM c")  # emptied by a statement's removals: gone
        db.remove("t/1")
        db.put("t/2", json.dumps({"_collection": "t"}))  # emptied, then filled again
        want = tables(db)
    assert want == [("b", 2), ("t", 1)]
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(path) as db:
            assert tables(db) == want, opener
    # Writes on a paged open keep to the same rule; a failed COMMIT brings the name back.
    with DB(path) as db:
        db.compact()
    with DB.open_paged(path) as db:
        db.execute("BEGIN")
        db.execute("DELETE FROM t")
        db.execute("DROP TABLE no_such_table")
        with pytest.raises(OSError, match="no_such_table"):
            db.execute("COMMIT")
        assert tables(db) == [("b", 2), ("t", 1)]
        db.remove("t/2")
        assert tables(db) == [("b", 2)]
        db.put("t/3", json.dumps({"_collection": "t"}))
        assert tables(db) == [("b", 2), ("t", 1)]
        db.compact()  # the new files name t with its member
        assert tables(db) == [("b", 2), ("t", 1)]
