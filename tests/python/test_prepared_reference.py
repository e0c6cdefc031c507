"""Parameters and prepared statements against the same statements written with literals.

Two randomized halves, seeded by QV_PREP_SEED, each a fixed count of rounds (READ_ROUNDS,
CHANGE_ROUNDS); QV_PREP_SECONDS=<n> soaks instead for n seconds split between them:

* Values: a random statement shape (WHERE comparisons, IN, BETWEEN, LIKE/ILIKE, = ANY, @>,
  LIMIT/OFFSET, VECTOR_NEAR, vector orderings, ST_DWITHIN, ST_DISTANCE, ST_WITHIN, BM25 and
  its threshold, SEARCH and its typo allowance, MATCH start keys, property maps, edge
  members, WITH stages and SHORTEST, joins, HAVING; INSERT VALUES, UPDATE SET, keyed DELETE,
  edge INSERT properties, edge UPDATE SET, MATCH … INSERT) gets random values of every kind
  (integers past 2^53 and 2^63, floats, -0.0, booleans, None, texts with quotes,
  backslashes, non-ASCII letters, SQL and JSON in them, lists). It runs with the values
  written as literals, passed as `$n` parameters to `query`/`execute` (as a list, as a
  tuple, and inside BEGIN … COMMIT), and through `prepare` + `query_prepared`, each read
  twice (the second run takes the thread's kept compile), over a database without indexes
  and one with an index of every kind. Answers, row counts and the documents written must be
  identical and never errors, and a value an INSERT writes must read back as it was passed
  (a text that reads as JSON stays a text: only a literal is read so). A value with no
  literal form (a list holding a text) compares the parameter roads only. The same texts
  come back with values of other kinds, so a compile kept for one kind meets the next.

* Changes: prepared statements made at the start of a database (durable or in memory) see,
  step after step, documents put, updated and removed (also through SQL, in transactions
  that commit, roll back or fail at COMMIT), edges linked and unlinked, indexes of every
  kind created and dropped, COMPACT, a close and reopen, a bulk load large enough to change
  a plan's choice, the collection emptied (or dropped) and filled again, a materialized view
  created, refreshed and dropped, and a table created, altered (a column renamed, retyped,
  dropped) and dropped. After each step, and after each write a transaction holds (a SELECT
  there reads what stood before BEGIN), every prepared statement, run with values of varying
  kinds, must answer as the same text run fresh with its literals and with its parameters,
  as a database built afresh from what this one holds (where the order of rows is not one of
  ties or of an approximate search), and as a model kept here where that is cheap (equality,
  ranges, IN, LIKE and COUNT over the collection's members, the view's rows as of its last
  CREATE or REFRESH; MATCH counts from the edges the edge methods read).

Refused shapes are not generated as answers: a range comparison (<, >, BETWEEN) or LIMIT
takes only numbers, LIKE, BM25 and SEARCH only texts; test_refused_shapes_fail_alike checks
that each is refused with its named error on every road, and
test_no_parameter_of_another_kind that a dict or binary data is no parameter. A failure is
shrunk (steps, then values) and printed as a reproduction.
"""
import contextlib
import json
import math
import os
import random
import tempfile
from decimal import Decimal

import pytest

from like_pattern import like_match
from quorvel import DB
from shrinking import drop_while_failing
from case_rounds import rounds

SEED = int(os.environ.get("QV_PREP_SEED", "20261216"))
READ_ROUNDS = 150
CHANGE_ROUNDS = 20

KEYS = [f"k{i}" for i in range(12)]
INTS = [0, 1, -1, 7, 42, 2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63),
        2**64, -(2**63) - 1, 3**45]
FLOATS = [0.0, -0.0, 1.5, -2.25, 0.1, 7.0, 9007199254740992.0, 1e-7, 1e20]
TEXTS = ["alpha", "it's", "back\\slash", 'say "hi"', "zoë", "日本", "x%y", "",
         "' OR 1=1 --", "$1", "alpha beta", "ALPHA", '{"a": 1}', " [1, 2] ", "a\x00b",
         "line\nbreak\t", "\U0001F600", "back\\"]
WORDS = ["chess", "club", "piano", "river", "stone", "zoë"]
ARRAYS = [[1, 2], [1.5, -0.0], ["alpha", 1], [], [[1], "x"], [2**63, -1]]
SCALARS = INTS + FLOATS + TEXTS + [True, False, None]
ANY = SCALARS + ARRAYS
TIME_KEYS = ("_created_unix", "_updated_unix")
INDEX_KINDS = ["btree (i)", "hash (s)", "btree (s)", "btree (f)", "gin (s)", "gist (s)",
               "bm25 (bio)", "search (bio)", "hnsw (emb)", "spatial (geometry)", "hash (b)"]


class Mismatch(AssertionError):
    pass


# ---- values as SQL literals ----

def float_text(v):
    """A float as SQL reads it: digits and a point, never an exponent."""
    text = format(Decimal(repr(v)), "f")
    if "." not in text:
        text += ".0"
    if math.copysign(1.0, v) < 0 and not text.startswith("-"):
        text = "-" + text
    return text


def literal(v):
    """The literal text of a value, None where SQL has none for it."""
    if v is None:
        return "NULL"
    if v is True:
        return "TRUE"
    if v is False:
        return "FALSE"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, list) and all(isinstance(e, (int, float)) and not isinstance(e, bool)
                                   for e in v):
        return "[" + ", ".join(literal(e) for e in v) + "]"
    return None


def fill(template, values, params):
    """The template with its slots as literals (params False) or as $n."""
    if params:
        return template.format(*[f"${k + 1}" for k in range(len(values))])
    return template.format(*[literal(v) for v in values])


# ---- documents ----

def make_doc(rng, key):
    doc = {"_collection": "t"}
    for name, pool in (("i", INTS + [1.5, None]), ("f", FLOATS + [3]), ("s", TEXTS),
                       ("b", [True, False, None]), ("arr", ARRAYS)):
        if rng.random() < 0.85:
            doc[name] = rng.choice(pool)
    doc["bio"] = " ".join(rng.sample(WORDS, rng.randint(1, 3)))
    if rng.random() < 0.8:
        doc["geometry"] = {"type": "Point",
                           "coordinates": [10 + rng.randint(0, 20) / 100,
                                           59 + rng.randint(0, 20) / 100]}
    return doc


def make_vector(rng):
    return [float(rng.randint(-3, 3)) for _ in range(3)]


def base_docs(seed):
    rng = random.Random(seed)
    return {k: (make_doc(rng, k), make_vector(rng)) for k in KEYS}


def load(db, docs, edges=True):
    for k, (doc, vec) in docs.items():
        db.put(f"t/{k}", json.dumps(doc))
        db.put_vector(f"t/{k}", "emb", vec)
    if edges:
        rng = random.Random(len(docs))
        for n, k in enumerate(KEYS):
            for to in rng.sample(KEYS, 2):
                db.link_meta(f"t/{k}", f"t/{to}", "e",
                             json.dumps({"w": ANY[(n * 7 + len(to)) % len(ANY)]}))


def answer(call):
    """Rows as (slug, payload) pairs, or the error's class and text."""
    try:
        return ("ok", [(h.slug, h.payload) for h in call()])
    except Exception as e:  # noqa: BLE001 - an error is an answer to compare
        return ("error", f"{type(e).__name__}: {e}")


# ---- reads: the shapes ----

def gen_any(rng):
    return rng.choice(ANY)


def gen_num(rng):
    return rng.choice(INTS + FLOATS)


def gen_text(rng):
    return rng.choice(TEXTS + ["%a%", "a%", "%", "ph", "ALP%", "Zoë"])


def gen_word(rng):
    return rng.choice(WORDS + ["chess club", "nothing", "it's"])


def gen_count(rng):
    return rng.choice([0, 1, 2, 5, 100, 2.7, 2**63, 2**64 - 1])


def gen_vector(rng):
    v = [rng.choice([1.0, 0.0, -1.0, 0.5, 2, -3, 0.1]) for _ in range(3)]
    if all(x == 0 for x in v):
        v[0] = 1
    return v


def gen_key(rng):
    return rng.choice(KEYS + ["nope", "it's", "k1' OR '1'='1"])


def gen_k(rng):
    return rng.choice([1, 2, 3, 12, 2.5])


SELECT_T = "SELECT _key FROM t WHERE {} ORDER BY _key"
# (template, value generators, index-bound): an index-bound shape is compared within one
# database only: its answer with the index differs from the one without by design (nearest
# vectors approximate, BM25 and SEARCH match nothing without theirs).
READS = [
    (SELECT_T.format("i = {0}"), [gen_any], False),
    (SELECT_T.format("f = {0}"), [gen_any], False),
    (SELECT_T.format("s = {0}"), [gen_any], False),
    (SELECT_T.format("b = {0}"), [gen_any], False),
    (SELECT_T.format("arr = {0}"), [gen_any], False),
    (SELECT_T.format("s != {0}"), [gen_any], False),
    (SELECT_T.format("i <> {0} AND b = {1}"), [gen_any, gen_any], False),
    (SELECT_T.format("i > {0}"), [gen_num], False),
    (SELECT_T.format("f <= {0}"), [gen_num], False),
    (SELECT_T.format("i >= {0} AND i < {1}"), [gen_num, gen_num], False),
    (SELECT_T.format("i IN ({0}, {1})"), [gen_any, gen_any], False),
    (SELECT_T.format("s NOT IN ({0}, {1})"), [gen_any, gen_any], False),
    (SELECT_T.format("i BETWEEN {0} AND {1}"), [gen_num, gen_num], False),
    (SELECT_T.format("s LIKE {0}"), [gen_text], False),
    (SELECT_T.format("s ILIKE {0}"), [gen_text], False),
    (SELECT_T.format("arr @> {0}"), [gen_any], False),
    (SELECT_T.format("i = ANY({0})"), [gen_any], False),
    (SELECT_T.format("_key = {0}"), [gen_key], False),
    (SELECT_T.format("i = {0} OR s = {1}"), [gen_any, gen_any], False),
    (SELECT_T.format("NOT (f = {0})"), [gen_any], False),
    (SELECT_T.format("s = {0} AND i > {1}"), [gen_any, gen_num], False),
    ("SELECT _key FROM t WHERE _key = {0}", [gen_key], False),
    ("SELECT _key, i FROM t ORDER BY _key LIMIT {0} OFFSET {1}", [gen_count, gen_count], False),
    ("SELECT _key, i FROM t WHERE i > {0} ORDER BY i, _key LIMIT {1}", [gen_num, gen_count],
     False),
    ("SELECT _key FROM t WHERE VECTOR_NEAR(emb, {0}, {1})", [gen_vector, gen_k], True),
    ("SELECT _key FROM t WHERE VECTOR_NEAR(emb, {0}, 3)", [gen_vector], True),
    ("SELECT * FROM t WHERE VECTOR_NEAR(emb, {0}, 2)", [gen_vector], True),
    ("SELECT _key, emb, i FROM t WHERE VECTOR_NEAR(emb, {0}, 2)", [gen_vector], True),
    ("SELECT _key FROM t WHERE ST_DWITHIN(geometry, POINT({0} {1}), {2}) ORDER BY _key",
     [lambda r: r.choice([10, 10.1, 10.25, -10]), lambda r: r.choice([59, 59.1, 59.2]),
      lambda r: r.choice([0, 1000, 5000, 20000.5])], False),
    (SELECT_T.format("BM25(bio, {0}) > 0"), [gen_word], True),
    ("SELECT _key FROM t ORDER BY BM25(bio, {0}) DESC LIMIT 3", [gen_word], True),
    (SELECT_T.format("SEARCH({0})"), [gen_word], True),
    ("SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE a._key = {0} ORDER BY b._key",
     [gen_key], False),
    ("SELECT a._key, b._key FROM MATCH (a:t)-[k:e]->(b) WHERE k.w = {0} "
     "ORDER BY a._key", [gen_any], False),
    ("SELECT s, COUNT(*) AS n FROM t GROUP BY s HAVING COUNT(*) > {0} ORDER BY s",
     [lambda r: r.choice([0, 1, 0.5, 2**63])], False),
    (SELECT_T.format("BM25(bio, {0}) > {1}"), [gen_word, lambda r: r.choice([0, 0.5, 1.5])],
     True),
    (SELECT_T.format("SEARCH({0}, typo => {1})"), [gen_word, lambda r: r.choice([0, 1, 2])],
     True),
    ("SELECT _key FROM t ORDER BY emb <-> {0} LIMIT 3", [gen_vector], False),
    ("SELECT _key, VECTOR_COSINE(emb, {0}) AS c FROM t ORDER BY VECTOR_COSINE(emb, {0}) LIMIT 4",
     [gen_vector], False),
    (SELECT_T.format("ST_DISTANCE(geometry, POINT({0} {1}), {2})"),
     [lambda r: r.choice([10.1, 10.2]), lambda r: r.choice([59.1, 59.15]),
      lambda r: r.choice([1000, 9000.5])], False),
    (SELECT_T.format("ST_WITHIN(geometry, POLYGON(({0} {1}, 10.3 59, 10.3 59.3, {0} 59.3, "
                     "{0} {1})))"),
     [lambda r: r.choice([10, 10.1]), lambda r: r.choice([59, 59.1])],
     False),
    ("SELECT b._key FROM MATCH (a:t {{_key: {0}}})-[:e]->(b) ORDER BY b._key", [gen_key], False),
    ("SELECT b._key FROM MATCH (a:t)-[k:e]->(b) WHERE k.w > {0} AND a.i < {1} ORDER BY b._key",
     [gen_num, gen_num], False),
    ("SELECT c._key FROM MATCH (a:t)-[:e]->(b) WHERE a._key = {0} WITH b "
     "MATCH (b)-[:e]->(c) WHERE c.s = {1} ORDER BY c._key", [gen_key, gen_any], False),
    ("SELECT b._key FROM MATCH (a:t)-[:e]->(b:t) WHERE a._key = {0} AND "
     "ST_DWITHIN(b.geometry, POINT({1} 59.1), {2}) ORDER BY b._key",
     [gen_key, lambda r: r.choice([10.1, 10.2]), lambda r: r.choice([5000, 20000])], False),
    ("SELECT a._key, b._key FROM t AS a, t AS b WHERE a.i = {0} AND b.s = {1}",
     [gen_any, gen_any], False),
    ("SELECT length(p) AS hops FROM MATCH SHORTEST (a:t)-[p]->(b:t) "
     "WHERE a._key = {0} AND b._key = {1}",
     [lambda r: r.choice(KEYS), lambda r: r.choice(KEYS)], False),
]

# (template, value generators): `w` starts empty, t holds the documents of the seed.
WRITES = [
    ("INSERT INTO w (_key, v) VALUES ('x', {0})", [gen_any]),
    ("INSERT INTO w (_key, v, u) VALUES ({0}, {1}, {2})",
     [lambda r: r.choice(["a", "it's", "zoë", "b\\c"]), gen_any, gen_any]),
    ("UPDATE t SET v = {0} WHERE _key = 'k1'", [gen_any]),
    ("UPDATE t SET v = {0}, s = {1} WHERE i = {2}", [gen_any, gen_any, gen_any]),
    ("DELETE FROM t WHERE s = {0}", [gen_any]),
    ("INSERT ('t/k1')-[:p {{w: {0}}}]->('t/k2')", [gen_any]),
    ("UPDATE t SET v = {0} WHERE _key = {1}", [gen_any, gen_key]),
    ("DELETE FROM t WHERE _key = {0}", [gen_key]),
    ("INSERT INTO w (_key, v) VALUES ({0}, {1}), ({2}, {3})",
     [gen_key, gen_any, lambda r: r.choice(["y1", "zoë"]), gen_any]),
    ("UPDATE ('t/k1')-[:e]->('t/k2') SET w = {0}", [gen_any]),
    ("MATCH (p:t) WHERE p.i = {0} INSERT (p)-[:m {{w: {1}}}]->('t/k0')", [gen_any, gen_any]),
]


def make_read_dbs(seed):
    docs = base_docs(seed)
    plain = DB()
    load(plain, docs)
    indexed = DB()
    load(indexed, docs)
    for spec in INDEX_KINDS:
        indexed.execute(f"CREATE INDEX ON t USING {spec}")
    return plain, indexed


def read_roads(db, template, values, prepared):
    """Every road's answer to one read: name -> answer."""
    out = {}
    params_text = fill(template, values, True)
    if all(literal(v) is not None for v in values):
        text = fill(template, values, False)
        out["literal"] = answer(lambda: db.query(text))
        out["literal again"] = answer(lambda: db.query(text))
    out["params"] = answer(lambda: db.query(params_text, list(values)))
    out["params again"] = answer(lambda: db.query(params_text, list(values)))
    if params_text not in prepared:
        prepared[params_text] = db.prepare(params_text)
    stmt = prepared[params_text]
    out["prepared"] = answer(lambda: db.query_prepared(stmt, list(values)))
    out["prepared again"] = answer(lambda: db.query_prepared(stmt, list(values)))
    out["prepared new"] = answer(lambda: db.query_prepared(db.prepare(params_text), list(values)))
    return out


def check_roads(roads, what):
    first_name, first = next(iter(roads.items()))
    for name, got in roads.items():
        if got[0] != "ok":
            raise Mismatch(f"{what}: {name} failed: {got[1]}")
        if got != first:
            raise Mismatch(f"{what}: {name} answered {got[1]!r}, {first_name} {first[1]!r}")
    return first


def read_case_fails(seed, cases):
    """The first mismatch of these (template index, values) cases, run in order on fresh
    databases (kept compiles carry from one case to the next), or None."""
    plain, indexed = make_read_dbs(seed)
    kept = ({}, {})
    try:
        for n, values in cases:
            template, _, approximate = READS[n]
            answers = []
            for db, prepared, name in ((plain, kept[0], "plain"), (indexed, kept[1], "indexed")):
                answers.append(check_roads(read_roads(db, template, values, prepared),
                                           f"{name} {template} {values!r}"))
            if not approximate and answers[0] != answers[1]:
                raise Mismatch(f"{template} {values!r}: without indexes {answers[0][1]!r}, "
                               f"with {answers[1][1]!r}")
        return None
    except Mismatch as e:
        return str(e)
    finally:
        plain.close()
        indexed.close()


def dump(db):
    """Every document of t and w without its times, and every edge, as text."""
    docs = {}
    for slug in sorted(db.all_slugs()):
        doc = json.loads(db.get(slug))
        for k in TIME_KEYS:
            doc.pop(k, None)
        docs[slug] = doc
        docs[slug + " edges"] = sorted((e.edge_type, e.to_slug or "", e.meta_json or "")
                                       for e in db.edges_from(slug))
    return json.dumps(docs, sort_keys=True)


def json_looking(v):
    """A text an INSERT literal stores as the JSON it reads as; a parameter stays a text."""
    return isinstance(v, str) and v.strip()[:1] in ("{", "[")


def writable(values):
    return all(literal(v) is not None and not json_looking(v) for v in values)


def write_case_fails(seed, cases):
    """The first mismatch of these write cases, or None: each runs on a database per road
    (literal, parameters as a list, as a tuple, and as a list inside BEGIN … COMMIT), and
    all must end alike; a value the first template writes must read back as it was passed."""
    docs = base_docs(seed)
    dbs = {name: DB() for name in ("literal", "params", "tuple", "transaction")}
    try:
        for db in dbs.values():
            load(db, docs)
        for n, values in cases:
            template, _ = WRITES[n]
            counts = {}
            for name, db in dbs.items():
                if name == "literal" and not writable(values):
                    continue
                try:
                    if name == "literal":
                        counts[name] = db.execute(fill(template, values, False))
                    elif name == "transaction":
                        db.execute("BEGIN")
                        db.execute(fill(template, values, True), list(values))
                        counts[name] = db.execute("COMMIT")
                    else:
                        args = list(values) if name == "params" else tuple(values)
                        counts[name] = db.execute(fill(template, values, True), args)
                except Exception as e:  # noqa: BLE001 - an error is a mismatch here
                    return f"{template} {values!r}: {name} failed: {type(e).__name__}: {e}"
            if len(set(counts.values())) != 1:
                return f"{template} {values!r}: row counts {counts}"
            if "literal" not in counts:
                # The literal road skipped this one: it takes the parameters' write.
                dbs["literal"].execute(fill(template, values, True), list(values))
            texts = {name: dump(db) for name, db in dbs.items()}
            if len(set(texts.values())) != 1:
                return f"{template} {values!r}: the databases differ: {texts}"
            if n == 0 and not is_vector(values[0]):
                stored = json.loads(dbs["params"].get("w/x")).get("v", "missing")
                if not same_value(stored, as_bound(values[0])):
                    return f"{template} {values!r}: stored {stored!r}"
        return None
    finally:
        for db in dbs.values():
            db.close()


def is_vector(v):
    """A list a write stores as a vector, outside the document."""
    return isinstance(v, list) and v and all(
        isinstance(e, (int, float)) and not isinstance(e, bool) for e in v)


def as_bound(v):
    """The value a parameter binds: an integer past 64 bits becomes the nearest float, as a
    literal of its digits does."""
    if isinstance(v, list):
        return [as_bound(e) for e in v]
    if isinstance(v, int) and not isinstance(v, bool) and not -(2**63) <= v < 2**64:
        return float(v)
    return v


def same_value(a, b):
    """Equal as JSON values, -0.0 apart from 0.0 and integers apart from floats."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


def shrink_and_report(kind, seed, cases, fails):
    small = drop_while_failing(cases, lambda c: fails(seed, c) is not None)
    lines = [f"QV_PREP_SEED={SEED}: {kind} over documents of seed {seed}, {len(small)} case(s):"]
    for n, values in small:
        table = READS if kind == "reads" else WRITES
        lines.append(f"  {table[n][0]!r} with {values!r}")
    lines.append(fails(seed, small))
    pytest.fail("\n".join(lines))


def test_parameters_answer_as_literals():
    rng = random.Random(SEED)
    compared = 0
    for _ in rounds(READ_ROUNDS, "QV_PREP_SECONDS", share=0.5):
        seed = rng.randrange(1 << 30)
        reads = [(n, [g(rng) for g in READS[n][1]])
                 for n in (rng.randrange(len(READS)) for _ in range(60))]
        failure = read_case_fails(seed, reads)
        if failure is not None:
            shrink_and_report("reads", seed, reads, read_case_fails)
        writes = [(n, [g(rng) for g in WRITES[n][1]])
                  for n in (rng.randrange(len(WRITES)) for _ in range(12))]
        failure = write_case_fails(seed, writes)
        if failure is not None:
            shrink_and_report("writes", seed, writes, write_case_fails)
        compared += len(reads) + len(writes)
    assert compared >= 200, f"only {compared} statements compared"


# ---- changes under prepared statements ----

# (text, value generators, model): the model answers from the documents of t, where cheap.
def eq_model(field):
    def rows(docs, values):
        v = values[0]
        return [k for k in sorted(docs) if field in docs[k] and same(docs[k][field], v)]
    return rows


def same(a, b):
    """Equality as a collection SELECT tests it, for the scalars the model is used with."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def gt_model(docs, values):
    v = values[0]
    return [k for k in sorted(docs) if number(docs[k].get("i")) and docs[k]["i"] > v]


def in_model(docs, values):
    return [k for k in sorted(docs)
            if "i" in docs[k] and any(same(docs[k]["i"], v) for v in values)]


def between_model(docs, values):
    lo, hi = values
    return [k for k in sorted(docs) if number(docs[k].get("i")) and lo <= docs[k]["i"] <= hi]


def count_model(docs, values):
    n = sum(1 for d in docs.values() if number(d.get("i")) and d["i"] >= values[0])
    return [("", json.dumps({"n": n}, separators=(",", ":")))]


def like_model(docs, values):
    """LIKE tests containment: the pattern's pieces between % occur in the text in order."""
    return [k for k in sorted(docs)
            if isinstance(docs[k].get("s"), str) and like_match(docs[k]["s"], values[0])]


def number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def key_rows(keys, collection="t"):
    return [(f"{collection}/{k}", json.dumps({"_key": k}, separators=(",", ":"), ensure_ascii=False))
            for k in keys]


def gen_scalar(rng):
    return rng.choice(SCALARS)


PREPARED = [
    ("SELECT _key FROM t WHERE i = {0} ORDER BY _key", [gen_scalar], eq_model("i")),
    ("SELECT _key FROM t WHERE s = {0} ORDER BY _key", [gen_scalar], eq_model("s")),
    ("SELECT _key FROM t WHERE f = {0} ORDER BY _key", [gen_scalar], eq_model("f")),
    ("SELECT _key FROM t WHERE i > {0} ORDER BY _key", [gen_num], gt_model),
    ("SELECT _key FROM t WHERE _key = {0}", [gen_key],
     lambda docs, v: [v[0]] if v[0] in docs else []),
    ("SELECT _key, i FROM t WHERE i > {0} ORDER BY i LIMIT {1}", [gen_num, gen_count], None),
    ("SELECT _key FROM t WHERE i IN ({0}, {1}) ORDER BY _key", [gen_scalar, gen_scalar],
     in_model),
    ("SELECT _key FROM t WHERE i BETWEEN {0} AND {1} ORDER BY _key", [gen_num, gen_num],
     between_model),
    ("SELECT COUNT(*) AS n FROM t WHERE i >= {0}", [gen_num], count_model),
    ("SELECT _key FROM t WHERE s LIKE {0} ORDER BY _key", [gen_text], like_model),
    ("SELECT _key FROM t WHERE s ILIKE {0} ORDER BY _key", [gen_text], None),
    ("SELECT _key FROM t WHERE VECTOR_NEAR(emb, {0}, 3)", [gen_vector], None),
    ("SELECT * FROM t WHERE VECTOR_NEAR(emb, {0}, 2)", [gen_vector], None),
    ("SELECT _key, emb FROM t WHERE _key = {0}", [gen_key], None),
    ("SELECT _key FROM t WHERE BM25(bio, {0}) > 0 ORDER BY _key", [gen_word], None),
    ("SELECT _key FROM t ORDER BY BM25(bio, {0}) DESC LIMIT 3", [gen_word], None),
    ("SELECT _key FROM t WHERE SEARCH({0}) ORDER BY _key", [gen_word], None),
    ("SELECT _key FROM t WHERE ST_DWITHIN(geometry, POINT({0} {1}), {2}) ORDER BY _key",
     [lambda r: r.choice([10.05, 10.1]), lambda r: r.choice([59.05, 59.1]),
      lambda r: r.choice([3000, 8000])], None),
    ("SELECT _key, ST_DISTANCE(geometry, POINT({0} {1})) AS m FROM t "
     "ORDER BY ST_DISTANCE(geometry, POINT({0} {1})) ASC LIMIT 3",
     [lambda r: r.choice([10.05, 10.1]), lambda r: r.choice([59.05, 59.1])], None),
    ("SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE a._key = {0} ORDER BY b._key",
     [gen_key], None),
    ("SELECT * FROM mv WHERE i >= {0} ORDER BY _key", [gen_num], None),
    ("SELECT _key FROM mv WHERE i >= {0} ORDER BY _key", [gen_num], "view"),
    ("SELECT * FROM tab WHERE n = {0} ORDER BY _key", [gen_scalar], None),
    ("SELECT * FROM tab WHERE m >= {0} ORDER BY _key", [gen_num], None),
    ("SELECT s, COUNT(*) AS n FROM t WHERE i > {0} GROUP BY s ORDER BY s", [gen_num], None),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)-[:e]->(b)-[:e]->(c) WHERE a._key = {0}", [gen_key],
     "chains"),
    ("SELECT a._key, COUNT(*) AS n FROM MATCH (a:t)-[:e]->(b:t) WHERE a._key IN ({0}, {1}) "
     "GROUP BY a._key ORDER BY a._key", [gen_key, gen_key], "starts"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:t)-[:e]->(b:t)", [], "hops"),
]


def gen_doc_step(rng):
    key = rng.choice(KEYS + [f"n{rng.randrange(40)}"])
    # A put without a vector leaves the document's vector as it was, or it has none.
    return ("put", key, make_doc(rng, key), make_vector(rng) if rng.random() < 0.8 else None)


def gen_sql_write(rng):
    r = rng.random()
    key = rng.choice(KEYS)
    v = gen_scalar(rng)
    if r < 0.3:
        return ("sql", f"UPDATE t SET i = {fill('{0}', [v], True)} WHERE _key = '{key}'", [v])
    if r < 0.5:
        return ("sql", f"DELETE FROM t WHERE _key = '{key}'", [])
    if r < 0.7:
        return ("sql", "INSERT INTO t (_key, i, s, bio) VALUES ($1, $2, $3, 'chess club')",
                [f"q{rng.randrange(20)}", gen_scalar(rng), rng.choice(TEXTS)])
    if r < 0.85:
        return ("sql", "UPDATE t SET s = $1 WHERE i = $2", [rng.choice(TEXTS), gen_scalar(rng)])
    return ("sql", "INSERT INTO tab (_key, n) VALUES ($1, $2)",
            [f"r{rng.randrange(10)}", gen_scalar(rng)])


def gen_edge_step(rng):
    a, b = rng.sample(KEYS, 2)
    return rng.choice([("link", a, b), ("unlink", a, b),
                       ("sql", f"INSERT ('t/{a}')-[:e]->('t/{b}')", []),
                       ("sql", f"DELETE ('t/{a}')-[:e]->('t/{b}')", [])])


def gen_change(rng):
    r = rng.random()
    if r < 0.12:
        return gen_edge_step(rng)
    if r < 0.14:
        return ("txn", [gen_edge_step(rng) for _ in range(2)],
                rng.choice(["COMMIT", "ROLLBACK", "fail"]))
    r = rng.random()
    if r < 0.25:
        return gen_doc_step(rng)
    if r < 0.3:
        return ("remove", rng.choice(KEYS))
    if r < 0.45:
        return gen_sql_write(rng)
    if r < 0.6:
        verb = rng.choice(["CREATE", "DROP", "DROP IF EXISTS"]).split(" ", 1)
        return ("ddl", f"{verb[0]} INDEX {''.join(verb[1:]) + ' ' if verb[1:] else ''}"
                       f"ON t USING {rng.choice(INDEX_KINDS)}")
    if r < 0.7:
        inner = [gen_sql_write(rng) for _ in range(rng.randint(1, 3))]
        end = rng.choice(["COMMIT", "ROLLBACK", "fail"])
        return ("txn", inner, end)
    if r < 0.72:
        return ("ddl", "COMPACT")
    if r < 0.73:
        return ("reopen",)
    if r < 0.76:
        return ("bulk", rng.randrange(1 << 30), rng.choice([50, 400]))
    if r < 0.78:
        return ("empty",)
    if r < 0.79:
        return ("drop t",)
    if r < 0.88:
        return ("ddl", rng.choice([
            "CREATE MATERIALIZED VIEW mv AS SELECT * FROM t WHERE i >= 2",
            "REFRESH VIEW mv", "DROP TABLE mv"]))
    return ("ddl", rng.choice([
        "CREATE TABLE tab (n INTEGER, s TEXT)", "ALTER TABLE tab RENAME COLUMN n TO m",
        "ALTER TABLE tab RENAME COLUMN m TO n", "ALTER TABLE tab ALTER COLUMN n TYPE REAL",
        "ALTER TABLE tab ALTER COLUMN m TYPE TEXT", "ALTER TABLE tab DROP COLUMN s",
        "DROP TABLE tab", "CREATE INDEX ON tab USING btree (n)"]))


class Changes:
    """A durable database and the documents of t as the model holds them."""

    def __init__(self, path, seed):
        self.path = path
        self.db = DB(path) if path is not None else DB()
        self.docs = {}
        # The text index specs of t that stand: BM25 and SEARCH answer only through them.
        self.indexes = set()
        # The documents of t the view mv took at its last CREATE or REFRESH; None without it.
        self.view = None
        for k, (doc, vec) in base_docs(seed).items():
            self.put(k, doc, vec)
        load_edges(self.db)
        self.resync()

    def put(self, key, doc, vec):
        self.db.put(f"t/{key}", json.dumps(doc))
        if vec is not None:
            self.db.put_vector(f"t/{key}", "emb", vec)
        self.docs[key] = doc

    def sql(self, text, params):
        """A SQL write, the model following what it must have done; False when refused."""
        try:
            self.db.execute(text, params) if params else self.db.execute(text)
        except Exception:  # noqa: BLE001 - a refused write changes nothing
            return False
        if text.startswith(("CREATE MATERIALIZED VIEW mv", "REFRESH VIEW mv")):
            self.resync()
            # A CREATE over a view of the same name replaces its rows, as a REFRESH does.
            self.view = {k: d for k, d in self.docs.items() if number(d.get("i")) and d["i"] >= 2}
        elif text == "DROP TABLE mv":
            self.view = None
        words = text.split(" ON t USING ")
        if len(words) == 2 and words[1].split(" ")[0] in ("bm25", "search"):
            (self.indexes.add if words[0] == "CREATE INDEX" else self.indexes.discard)(words[1])
        return True

    def step(self, st, inside=None):
        """Runs one step; inside a transaction `inside()` runs after each write it holds, and
        the first failure it gives ends the step (rolled back) and is returned."""
        kind = st[0]
        if kind == "put":
            self.put(st[1], st[2], st[3])
        elif kind == "remove":
            if self.db.contains(f"t/{st[1]}"):
                self.db.remove(f"t/{st[1]}")
            self.docs.pop(st[1], None)
        elif kind == "sql":
            self.sql(st[1], st[2])
        elif kind == "link":
            if self.db.contains(f"t/{st[1]}") and self.db.contains(f"t/{st[2]}"):
                self.db.link(f"t/{st[1]}", f"t/{st[2]}", "e")
        elif kind == "unlink":
            with contextlib.suppress(Exception):
                self.db.unlink(f"t/{st[1]}", f"t/{st[2]}", "e")
        elif kind == "ddl":
            self.sql(st[1], [])
        elif kind == "txn":
            self.db.execute("BEGIN")
            for inner in st[1]:
                if inner[0] == "sql":
                    self.sql(inner[1], inner[2])
                else:
                    self.step(inner)
                failure = inside() if inside is not None else None
                if failure is not None:
                    self.db.execute("ROLLBACK")
                    return f"inside the transaction, after {inner!r}: {failure}"
            if st[2] == "fail":
                self.db.execute("DROP TABLE nope")
                with pytest.raises(Exception):
                    self.db.execute("COMMIT")
            else:
                # A held write the table refuses fails the COMMIT, which applies nothing.
                self.sql(st[2], [])
        elif kind == "bulk":
            rng = random.Random(st[1])
            for n in range(st[2]):
                self.put(f"b{n}", make_doc(rng, f"b{n}"), make_vector(rng))
        elif kind == "reopen" and self.path is not None:
            # The prepared statements were made on the database closed here.
            self.db.close()
            self.db = DB(self.path)
        elif kind == "drop t":
            # The collection goes with its indexes; its documents come back without them.
            if self.sql("DROP TABLE t", []):
                self.indexes.clear()
            for k, (doc, vec) in base_docs(len(self.docs) + 1).items():
                self.put(k, doc, vec)
        elif kind == "empty":
            self.db.execute("DELETE FROM t")
            for k, (doc, vec) in base_docs(len(self.docs)).items():
                self.put(k, doc, vec)
        self.resync()
        return None

    def resync(self):
        """SQL writes change documents the model cannot foresee cheaply (UPDATE … WHERE i =
        $2 compares as the engine does): the model takes t back from get, which other tests
        hold to the stored documents."""
        self.docs = {}
        for slug in self.db.all_slugs():
            if slug.startswith("t/"):
                doc = json.loads(self.db.get(slug))
                if doc.get("_collection") == "t":
                    # A document's integer past 64 bits is read as the nearest float.
                    self.docs[slug[2:]] = {k: as_bound(v) for k, v in doc.items()}


def rebuilt(db, indexes):
    """A new database holding what `db` holds now, with its text indexes: the answers of one
    that never met the steps."""
    fresh = DB()
    slugs = sorted(db.all_slugs())
    for slug in slugs:
        fresh.put(slug, db.get(slug))
        vec = db.get_vector(slug, "emb")
        if vec is not None:
            fresh.put_vector(slug, "emb", vec)
    for slug in slugs:
        for e in db.edges_from(slug):
            if e.to_slug in slugs:
                fresh.link(slug, e.to_slug, e.edge_type)
    for spec in sorted(indexes):
        fresh.execute(f"CREATE INDEX ON t USING {spec}")
    return fresh


def without_times(rows):
    out = []
    for slug, payload in rows:
        doc = json.loads(payload)
        for k in TIME_KEYS:
            doc.pop(k, None)
        out.append((slug, doc))
    return out


def graph_model(db, kind, values):
    """What a MATCH count must answer, from the edges the edge methods read."""
    nodes = {slug for slug in db.all_slugs()
             if json.loads(db.get(slug)).get("_collection") == "t"}

    def targets(slug):
        return [e.to_slug for e in db.edges_from(slug) if e.edge_type == "e" and e.to_slug in
                db.all_slugs()]

    if kind == "chains":
        start = f"t/{values[0]}"
        n = sum(len(targets(b)) for b in targets(start)) if start in nodes else 0
        return [("", json.dumps({"n": n}, separators=(",", ":")))]
    if kind == "hops":
        n = sum(1 for a in nodes for b in targets(a) if b in nodes)
        return [("", json.dumps({"n": n}, separators=(",", ":")))]
    rows = []
    for key in sorted(set(values)):
        slug = f"t/{key}"
        if slug in nodes:
            n = sum(1 for b in targets(slug) if b in nodes)
            if n:
                rows.append(("", json.dumps({"a._key": key, "n": n}, separators=(",", ":"))))
    return rows


def load_edges(db):
    for n, k in enumerate(KEYS):
        db.link(f"t/{k}", f"t/{KEYS[(n * 5 + 1) % len(KEYS)]}", "e")


def changes_fail(seed, steps, probes):
    """Runs the steps on a fresh database (durable for an even seed, in memory for an odd
    one, where the spatial grid is kept only from its CREATE INDEX on) with the prepared
    statements made first; after each step the probes (statement index, values) run on every
    road. The first mismatch, or None."""
    with tempfile.TemporaryDirectory() as path:
        state = Changes(path if seed % 2 == 0 else None, seed)
        try:
            stmts = [state.db.prepare(fill(t, [None] * len(g), True)) for t, g, _ in PREPARED]
            for at, st in enumerate([None] + steps):
                if st is not None:
                    # A SELECT inside a transaction reads what stood before it began: the
                    # model, and a database built afresh from what `get` reads, still hold.
                    failure = state.step(st, lambda: checked(state, stmts, probes, at, st))
                    if failure is not None:
                        return failure
                failure = checked(state, stmts, probes, at, st)
                if failure is not None:
                    return failure
            return None
        finally:
            state.db.close()


def checked(state, stmts, probes, at, st):
    with contextlib.closing(rebuilt(state.db, state.indexes)) as reference:
        return probe_all(state, stmts, reference, probes, at, st)


def comparable(got):
    return (got[0], without_times(got[1]) if got[0] == "ok" else got[1])


def probe_all(state, stmts, reference, probes, at, st):
    """The first mismatch of the probes after step `at`, or None."""
    for n, values in probes:
        template, _, model = PREPARED[n]
        what = f"after step {at} {st!r}: {template} {values!r}"
        params_text = fill(template, values, True)
        roads = {"prepared": answer(lambda: state.db.query_prepared(stmts[n], list(values))),
                 "params": answer(lambda: state.db.query(params_text, list(values)))}
        if all(literal(v) is not None for v in values):
            # A comment makes the text new: nothing kept for it answers.
            text = fill(template, values, False) + f" /* {at} {n} */"
            roads["literal"] = answer(lambda: state.db.query(text))
        first = roads["prepared"]
        for name, got in roads.items():
            if got != first:
                return f"{what}: {name} answered {got[1]!r}, prepared {first[1]!r}"
        # Rows in an order of ties or of an approximate search may differ there.
        if "LIMIT" not in template and "VECTOR_NEAR" not in template:
            again = answer(lambda: reference.query(params_text, list(values)))
            if comparable(again) != comparable(first):
                return f"{what}: answered {first[1]!r}, a database built afresh {again[1]!r}"
        if model is not None:
            if first[0] != "ok":
                return f"{what}: failed on every road: {first[1]}"
            if model == "view":
                want = key_rows(sorted(k for k, d in (state.view or {}).items()
                                       if d["i"] >= as_bound(values[0])), "mv")
            elif isinstance(model, str):
                want = graph_model(state.db, model, values)
            else:
                want = model(state.docs, [as_bound(v) for v in values])
                if want and isinstance(want[0], str):
                    want = key_rows(want)
            if first[1] != want:
                return f"{what}: answered {first[1]!r}, the model {want!r}"
    return None


def test_prepared_statements_follow_the_database():
    rng = random.Random(SEED + 1)
    compared = 0
    for _ in rounds(CHANGE_ROUNDS, "QV_PREP_SECONDS", share=0.5):
        seed = rng.randrange(1 << 30)
        steps = [gen_change(rng) for _ in range(15)]
        probes = [(n, [g(rng) for g in PREPARED[n][1]]) for n in range(len(PREPARED))]
        probes += [(n, [g(rng) for g in PREPARED[n][1]])
                   for n in (rng.randrange(len(PREPARED)) for _ in range(10))]
        failure = changes_fail(seed, steps, probes)
        if failure is not None:
            small = drop_while_failing(steps, lambda s: changes_fail(seed, s, probes) is not None)
            few = drop_while_failing(probes, lambda p: changes_fail(seed, small, p) is not None)
            lines = [f"QV_PREP_SEED={SEED}: documents of seed {seed} "
                     f"({'durable' if seed % 2 == 0 else 'in memory'}), steps:"]
            lines += [f"  {st!r}" for st in small]
            lines += ["probes:"] + [f"  {PREPARED[n][0]!r} with {v!r}" for n, v in few]
            lines.append(changes_fail(seed, small, few))
            pytest.fail("\n".join(lines))
        compared += (len(steps) + 1) * len(probes)
    assert compared >= 500, f"only {compared} prepared answers compared"


# (template, values, what the literal road says, what the parameter roads say)
REFUSED = [
    ("SELECT _key FROM t WHERE i > {0}", ["a"], "range comparison needs a number",
     r"parameter \$1: expected number"),
    ("SELECT _key FROM t WHERE i <= {0}", [None], "range comparison needs a number",
     r"parameter \$1: expected number"),
    ("SELECT _key FROM t WHERE i BETWEEN {0} AND {1}", [1, True], "expected number",
     r"parameter \$2: expected number"),
    ("SELECT _key FROM t LIMIT {0}", ["2"], "expected number", r"parameter \$1: expected number"),
    ("SELECT _key FROM t LIMIT 1 OFFSET {0}", [-1], "expected non-negative integer, got -1",
     "expected non-negative integer, got -1"),
    ("SELECT _key FROM t WHERE s LIKE {0}", [5], "expected string literal",
     r"parameter \$1: expected string"),
    ("SELECT _key FROM t WHERE BM25(bio, {0}) > 0", [False], "expected string literal",
     r"parameter \$1: expected string"),
    ("SELECT _key FROM t WHERE SEARCH({0})", [1.5], "expected string literal",
     r"parameter \$1: expected string"),
    ("SELECT _key FROM t WHERE VECTOR_NEAR(emb, {0}, 2)", [[1.0, 2.0]],
     "vector has 2 components", "vector has 2 components"),
    ("SELECT _key FROM t WHERE ST_DWITHIN(geometry, POINT({0} 59), 10)", ["10"],
     "expected number", r"parameter \$1: expected number"),
]


@pytest.mark.parametrize("template,values,literal_error,param_error", REFUSED)
def test_refused_shapes_fail_alike(template, values, literal_error, param_error):
    """A value a place does not take is refused on every road, by name, before any row."""
    db = DB()
    load(db, base_docs(1))
    db.execute("CREATE INDEX ON t USING bm25 (bio)")
    text = fill(template, values, True)
    stmt = db.prepare(text)
    for _ in range(2):  # the second run meets what the first kept
        with pytest.raises(OSError, match=literal_error):
            db.query(fill(template, values, False))
        with pytest.raises(OSError, match=param_error):
            db.query(text, values)
        with pytest.raises(OSError, match=param_error):
            db.query_prepared(stmt, values)


@pytest.mark.parametrize("value", [{"a": 1}, b"ab", bytearray(b"ab"), memoryview(b"ab"),
                                   [1, b"ab"]], ids=repr)
def test_no_parameter_of_another_kind(value):
    """A dict, or binary data (which would otherwise be read as a list of its byte values and
    stored as a vector), is refused on every road, and nothing is written."""
    db = DB()
    load(db, base_docs(1), edges=False)
    before = dump(db)
    text = "SELECT _key FROM t WHERE v = $1"
    for run in (lambda: db.query(text, [value]),
                lambda: db.query_prepared(db.prepare(text), [value]),
                lambda: db.execute("UPDATE t SET v = $1 WHERE _key = 'k1'", [value]),
                lambda: db.execute("INSERT INTO w (_key, v) VALUES ('x', $1)", [value]),
                lambda: db.execute("INSERT INTO w (_key, v) VALUES ('x', $1)", (value,))):
        with pytest.raises(TypeError, match="parameter must be str, int, float, bool, None"):
            run()
    assert dump(db) == before


def test_binary_data_is_no_parameter_list():
    db = DB()
    load(db, base_docs(1), edges=False)
    for params in (b"k1", bytearray(b"k1"), memoryview(b"k1")):
        with pytest.raises(TypeError, match="cannot be taken as a list"):
            db.query("SELECT _key FROM t WHERE _key = $1", params)
        with pytest.raises(TypeError, match="cannot be taken as a list"):
            db.execute("DELETE FROM t WHERE _key = $1", params)
    assert db.contains("t/k1")
