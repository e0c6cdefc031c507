"""Randomized differential test of collection SELECTs: random documents of every kind and
random queries (filters, ORDER BY, LIMIT/OFFSET, GROUP BY/HAVING, aggregates, DISTINCT), run
on every road a query can take — no index, each index kind on the queried fields (system
keys included), a durable database reopened from its log and from its checkpoint, and
open_paged — must all give the answer of the database without indexes, and that database
must give the answer of a small evaluator written here, for rows, groups, whole-set
aggregates and DISTINCT alike.

An error is never agreement: every generated query has an answer, so a query that raises on
any road fails the test, even when every road raises the same error. (No generated shape is
one the engine refuses; a shape that may rightly be refused would be listed here with its
reason.) Shown to fail by making every ILIKE raise in the engine: the evaluator's answer
then differs from the raising plain database in the first round.

Seeded, a fixed count of rounds (QV_DIFF_SECONDS=<n> soaks n seconds; QV_DIFF_SEED picks the
seed).
A failure is shrunk to a few documents and the simplest query that still fails, and printed
as a reproduction."""
import json
import math
import os
import random
import re
import time

import pytest

from quorvel import DB
from raised import Raised
from shrinking import drop_chunks_while_failing, drop_while_failing
from value_order import MISSING, rank, value_key
from case_rounds import rounds

SEED = int(os.environ.get("QV_DIFF_SEED", "20261214"))
DIFF_ROUNDS = 80

FIELDS = ["a", "b", "c"]
SYSTEM = ["_key", "_id"]

BIG = [2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 9007199254740993]
STRINGS = ["", "a", "ab", "B", "b", "é", "ß", "日本", "a%b", "_x", "zz", "😀", "Ab"]
FLOATS = [0.5, -0.0, 0.0, 1.0, -1.5, 2.5, 1e300, -1e-300, 3.0]
# Floats that integers beyond 2^53 round onto, or that lie between them.
NEAR_BIG_FLOATS = [9007199254740992.0, 9007199254740994.0, -9007199254740992.0,
                   9223372036854775808.0, 18446744073709551616.0]


def random_value(rng, depth=0):
    r = rng.random()
    if r < 0.30:
        return rng.choice([0, 1, 2, 3, -1, -2, 5, 7, 10])
    if r < 0.40:
        return rng.choice(BIG)
    if r < 0.47:
        return rng.choice(FLOATS)
    if r < 0.52:
        return rng.choice(NEAR_BIG_FLOATS)
    if r < 0.72:
        return rng.choice(STRINGS)
    if r < 0.78:
        return rng.choice([True, False])
    if r < 0.84:
        return None
    if r < 0.92 or depth > 0:
        return MISSING
    if r < 0.96:
        items = (random_value(rng, 1) for _ in range(rng.randrange(3)))
        return [v for v in items if v is not MISSING]
    return {"k": rng.choice([1, "x", None]), "n": {"m": rng.choice([1, 2])}}


def random_docs(rng, n):
    """Documents of collection d, and some of e that no query of d may return. Some slugs
    name another collection than the document's "_collection", or none at all."""
    docs = []
    for i in range(n):
        coll = "d" if rng.random() < 0.9 else "e"
        doc = {"_collection": coll, "x": rng.randrange(-5, 6)}
        for f in FIELDS:
            v = random_value(rng)
            if v is not MISSING:
                doc[f] = v
        prefix = coll if rng.random() < 0.8 else rng.choice(["d", "e", "x", None])
        docs.append((f"k{i:03d}" if prefix is None else f"{prefix}/k{i:03d}", doc))
    # A few second versions: a put of a known slug moves it to the end of the members, and
    # now and then into the other collection.
    for _ in range(n // 10):
        slug, doc = docs[rng.randrange(len(docs))]
        doc = dict(doc)
        f, v = rng.choice(FIELDS), random_value(rng)
        if v is MISSING:
            doc.pop(f, None)
        else:
            doc[f] = v
        if rng.random() < 0.3:
            doc["_collection"] = "e" if doc["_collection"] == "d" else "d"
        docs.append((slug, doc))
    return docs


# ---- queries: a small structure that prints as SQL and shrinks part by part

def literal(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, float):
        return repr(v) if math.isfinite(v) else "0"
    return str(v)


def random_literal(rng, numeric=False):
    while True:
        v = random_value(rng)
        if v is MISSING or isinstance(v, (list, dict)):
            continue
        if numeric and (isinstance(v, bool) or not isinstance(v, (int, float))):
            continue
        if isinstance(v, float) and "e" in repr(v):
            continue  # SQL number literals have no exponent
        return v


def in_list_length(rng):
    """Short lists, and lists long enough to be looked up rather than walked."""
    return rng.randrange(1, 4) if rng.random() < 0.6 else rng.randrange(9, 24)


def random_condition(rng, depth=0):
    field = rng.choice(FIELDS + FIELDS + SYSTEM)
    r = rng.random()
    if field in SYSTEM:
        key = f"k{rng.randrange(40):03d}"
        value = key if field == "_key" else f"d/{key}"
        op = rng.choice(["=", "<>", "IN"])
        if op == "IN":
            # Long lists are looked up by hash, and a list of keys reads the slugs it names.
            others = [f"k{rng.randrange(40):03d}" for _ in range(in_list_length(rng) - 1)]
            return ("in", field, [value] + [o if field == "_key" else f"d/{o}" for o in others])
        return ("cmp", field, op, value)
    if depth == 0 and r < 0.08:
        return ("not", random_condition(rng, 1))
    if depth == 0 and r < 0.16:
        return ("or", random_condition(rng, 1), random_condition(rng, 1))
    if r < 0.45:
        return ("cmp", field, rng.choice(["=", "<>"]), random_literal(rng))
    if r < 0.70:
        return ("cmp", field, rng.choice(["<", "<=", ">", ">="]), random_literal(rng, True))
    if r < 0.78:
        lo, hi = sorted([random_literal(rng, True), random_literal(rng, True)])
        return ("between", field, lo, hi)
    if r < 0.84:
        return ("in", field, [random_literal(rng) for _ in range(in_list_length(rng))])
    if r < 0.92:
        return ("like", field, rng.choice(["LIKE", "ILIKE"]), rng.choice(LIKE_PATTERNS))
    return ("null", field, rng.random() < 0.5)


# Patterns of % only: a `_` would ask the evaluator what one character is.
LIKE_PATTERNS = ["a%", "%b%", "%", "%x", "é%", "%😀%", "A%", "%ab%", "日%", "%%b"]


def like(text, pattern, fold):
    if fold:
        text, pattern = text.lower(), pattern.lower()
    return re.fullmatch(".*".join(re.escape(p) for p in pattern.split("%")), text, re.S) is not None


def cond_sql(c):
    kind = c[0]
    if kind in ("cmp", "like"):
        return f"{c[1]} {c[2]} {literal(c[3])}"
    if kind == "between":
        return f"{c[1]} BETWEEN {literal(c[2])} AND {literal(c[3])}"
    if kind == "in":
        return f"{c[1]} IN ({', '.join(literal(v) for v in c[2])})"
    if kind == "null":
        return f"{c[1]} IS {'NOT ' if c[2] else ''}NULL"
    if kind == "not":
        return f"NOT ({cond_sql(c[1])})"
    return f"({cond_sql(c[1])} OR {cond_sql(c[2])})"


def random_chain(rng):
    """An AND chain of numeric ranges over two or three fields that comes back to a field
    after another, every bound near the small numbers most documents hold, so that each one
    narrows the rows: a bound grouped under another field than its own changes the answer.
    Shown to fail by filing a field's bound met again under the record of the field met
    last: the first round failed, where the queries without chains passed their 40 s."""
    fields = rng.sample(FIELDS, rng.choice([2, 2, 3]))
    order = fields + [rng.choice(fields[:-1])] + rng.sample(fields, rng.randrange(len(fields)))
    chain = []
    for f in order:
        v = rng.randrange(-2, 9)
        if rng.random() < 0.2:
            chain.append(("between", f, v, v + rng.randrange(1, 6)))
        else:
            chain.append(("cmp", f, rng.choice(["<", "<=", ">", ">="]), v))
    return chain


def random_query(rng):
    q = {"where": [random_condition(rng) for _ in range(rng.choice([0, 1, 1, 2, 3]))],
         "order": [], "limit": None, "offset": None, "shape": "rows"}
    if rng.random() < 0.15:
        q["where"] = random_chain(rng)
    r = rng.random()
    if r < 0.15:
        q["shape"] = "group"
        q["group"] = rng.choice(FIELDS)
        q["aggs"] = rng.sample(["COUNT(*)", "SUM(x)", "MIN(x)", "MAX(x)", "AVG(x)"],
                               rng.randrange(1, 3))
        if rng.random() < 0.4:
            q["having"] = f"COUNT(*) {rng.choice(['>', '=', '<'])} {rng.randrange(0, 4)}"
    elif r < 0.22:
        q["shape"] = "whole"
        q["aggs"] = rng.sample(["COUNT(*)", "SUM(x)", "MIN(x)", "MAX(x)", "AVG(x)"],
                               rng.randrange(1, 3))
    elif r < 0.30:
        q["shape"] = "distinct"
        q["group"] = rng.choice(FIELDS)
    if q["shape"] == "rows" and rng.random() < 0.3:
        score_keys(rng, q)
    elif q["shape"] != "whole":
        keys = FIELDS + ["_key"] if q["shape"] == "rows" else [q["group"]]
        for f in rng.sample(keys, rng.choice([0, 1, 1, 1, 2]) if q["shape"] == "rows"
                            else rng.choice([0, 1])):
            q["order"].append((f, rng.random() < 0.5))
        if rng.random() < 0.4:
            q["limit"] = rng.randrange(0, 12)
        if rng.random() < 0.2:
            q["offset"] = rng.randrange(0, 6)
    return q


# Scores among the sort keys: a score column s0 (BM25 over a field no road indexes for it
# scores 0, so the arithmetic decides) and bare score expressions, each anywhere among field
# keys. An alias sorts by its score and ascends unless DESC is written; a bare score
# descends unless ASC is. A member that holds no number reads 0 and a zero divisor gives 0;
# the operands stay far from overflow, so no score is NaN.

def random_score(rng, depth=0):
    if depth >= 2 or (depth and rng.random() < 0.4):
        return ("field", rng.choice(FIELDS + ["x"])) if rng.random() < 0.75 else \
            ("lit", rng.choice([0, 1, 2, 0.5, 3]))
    r = rng.random()
    if r < 0.2:
        return ("neg", random_score(rng, depth + 1))
    if r < 0.45:
        return (rng.choice(["*", "/"]), random_score(rng, depth + 1), ("lit", rng.choice([0, 2, 0.5, 3])))
    return (rng.choice(["+", "-"]), random_score(rng, depth + 1), random_score(rng, depth + 1))


def score_sql(e):
    if e[0] == "field":
        return e[1]
    if e[0] == "lit":
        return str(e[1])
    if e[0] == "neg":
        return f"-({score_sql(e[1])})"
    return f"({score_sql(e[1])} {e[0]} {score_sql(e[2])})"


def score_of(e, row):
    if e[0] == "field":
        v = row.get(e[1])
        return float(v) if is_num(v) else 0.0
    if e[0] == "lit":
        return float(e[1])
    if e[0] == "neg":
        return -score_of(e[1], row)
    left, right = score_of(e[1], row), score_of(e[2], row)
    if e[0] == "/":
        return 0.0 if right == 0 else left / right
    return {"+": left + right, "-": left - right, "*": left * right}[e[0]]


def score_keys(rng, q):
    """Two or three sort keys among which the score alias or a bare score stands."""
    q["score"] = random_score(rng)
    keys = [(f, rng.random() < 0.5) for f in rng.sample(FIELDS + ["_key"], rng.randrange(1, 3))]
    scores = [("s0", rng.choice([None, True, False]))]
    if rng.random() < 0.5:
        scores.append(("score", random_score(rng), rng.choice([None, True, False])))
    for key in scores:
        keys.insert(rng.randrange(len(keys) + 1), key)
    q["order"] = keys


def order_sql(key):
    if key[0] == "score":
        return score_sql(key[1]) + {None: "", True: " ASC", False: " DESC"}[key[2]]
    return key[0] + {None: "", True: " ASC", False: " DESC"}[key[1]]


def query_sql(q):
    if q["shape"] == "group":
        cols = [q["group"]] + [f"{a} AS g{i}" for i, a in enumerate(q["aggs"])]
        head = f"SELECT {', '.join(cols)}"
    elif q["shape"] == "whole":
        head = "SELECT " + ", ".join(f"{a} AS g{i}" for i, a in enumerate(q["aggs"]))
    elif q["shape"] == "distinct":
        head = f"SELECT DISTINCT {q['group']}"
    else:
        head = "SELECT _key, a, b, c"
        if q.get("score"):
            head += f", BM25(c, 'zz') + {score_sql(q['score'])} AS s0"
    sql = head + " FROM d"
    if q["where"]:
        sql += " WHERE " + " AND ".join(cond_sql(c) for c in q["where"])
    if q["shape"] == "group":
        sql += f" GROUP BY {q['group']}"
        if q.get("having"):
            sql += f" HAVING {q['having']}"
    if q["order"]:
        sql += " ORDER BY " + ", ".join(order_sql(key) for key in q["order"])
    if q["limit"] is not None:
        sql += f" LIMIT {q['limit']}"
    if q["offset"] is not None:
        sql += f" OFFSET {q['offset']}"
    return sql


def simpler_queries(q):
    """Each one step simpler than q."""
    for i in range(len(q["where"])):
        yield {**q, "where": q["where"][:i] + q["where"][i + 1:]}
        c = q["where"][i]
        if c[0] in ("not", "or"):
            for inner in c[1:]:
                yield {**q, "where": q["where"][:i] + [inner] + q["where"][i + 1:]}
        if c[0] == "in" and len(c[2]) > 1:
            for j in range(len(c[2])):
                shorter = ("in", c[1], c[2][:j] + c[2][j + 1:])
                yield {**q, "where": q["where"][:i] + [shorter] + q["where"][i + 1:]}
    for i in range(len(q["order"])):
        yield {**q, "order": q["order"][:i] + q["order"][i + 1:]}
    if q.get("score") and all(key[0] != "s0" for key in q["order"]):
        yield {**q, "score": None}
    for k in ("limit", "offset"):
        if q[k] is not None:
            yield {**q, k: None}
    if q.get("having"):
        yield {**q, "having": None}
    if len(q.get("aggs", [])) > 1:
        yield {**q, "aggs": q["aggs"][:1]}


# ---- the reference evaluator of the simple forms

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same_value(v, x):
    # Python compares an int with a float by their exact values, as the engine does.
    if is_num(v) and is_num(x):
        return v == x
    if is_num(v) or is_num(x):
        return False
    return json.dumps(v, sort_keys=True) == json.dumps(x, sort_keys=True) and type(v) is type(x)


def holds(c, doc):
    kind = c[0]
    if kind == "not":
        return not holds(c[1], doc)
    if kind == "or":
        return holds(c[1], doc) or holds(c[2], doc)
    v = doc.get(c[1], MISSING)
    if kind == "null":
        is_null = v is MISSING or v is None
        return is_null != c[2]
    if kind == "in":
        return v is not MISSING and any(same_value(v, x) for x in c[2])
    if kind == "between":
        return is_num(v) and c[2] <= v <= c[3]
    if kind == "like":
        return isinstance(v, str) and like(v, c[3], c[2] == "ILIKE")
    op, x = c[2], c[3]
    if op == "=":
        return v is not MISSING and same_value(v, x)
    if op == "<>":
        return v is MISSING or not same_value(v, x)
    if not is_num(v):
        return False
    return {"<": v < x, "<=": v <= x, ">": v > x, ">=": v >= x}[op]


def canon(v):
    return json.dumps(v, sort_keys=True)


def members_of_d(docs):
    """The documents of d as stored, in member order."""
    members = {}
    for slug, doc in docs:
        members.pop(slug, None)  # a new version moves to the end of the members
        if doc.get("_collection") != "d":
            continue
        stored = dict(doc)
        stored["_key"] = slug.split("/", 1)[-1]
        stored["_id"] = slug
        members[slug] = stored
    return list(members.values())


def extreme(m):
    """MIN and MAX are floats, except an integer no float holds, which stays as it is."""
    return m if isinstance(m, int) and abs(m) > 2**53 else float(m)


def aggregate(name, xs):
    """COUNT(*) is an integer; SUM, MIN, MAX and AVG are floats, null over no number."""
    if name == "COUNT(*)":
        return len(xs)
    if name == "SUM(x)":
        return float(sum(xs))
    if not xs:
        return None
    return {"MIN(x)": extreme(min(xs)), "MAX(x)": extreme(max(xs)),
            "AVG(x)": float(sum(xs)) / len(xs)}[name]


def group_key(v):
    """Groups tell values apart by their JSON text (1 and 1.0 apart, -0.0 and 0.0 one); a
    missing member falls in with null."""
    return value_key(None if v is MISSING else v)


def reference_answer(docs, q):
    """The answer of q by the rules the engine documents: rows in member order; groups in
    the order they are first met, their row showing the key as the group's first document
    holds it; DISTINCT before OFFSET and LIMIT; sorts stable in the one order of values."""
    rows = [d for d in members_of_d(docs) if all(holds(c, d) for c in q["where"])]
    if q["shape"] == "whole":
        xs = [d["x"] for d in rows]
        return [canon({f"g{i}": aggregate(a, xs) for i, a in enumerate(q["aggs"])})]
    if q["shape"] == "rows":
        out = [{k: d[k] for k in ("_key", "a", "b", "c") if k in d} for d in rows]
        doc_of = {id(row): d for row, d in zip(out, rows)}  # scores read x, which rows lack
        if q.get("score"):
            for row, d in zip(out, rows):
                row["s0"] = 0.0 + score_of(q["score"], d)
    elif q["shape"] == "distinct":
        f, seen, out = q["group"], set(), []
        for d in rows:
            key = value_key(d.get(f, MISSING))
            if key not in seen:
                seen.add(key)
                out.append({f: d[f]} if f in d else {})
    else:
        f, groups = q["group"], {}
        for d in rows:
            groups.setdefault(group_key(d.get(f, MISSING)), []).append(d)
        out = []
        for members in groups.values():
            xs = [d["x"] for d in members]
            if q.get("having"):
                op, n = q["having"].split()[1:]
                count = len(members)
                if not {">": count > int(n), "=": count == int(n), "<": count < int(n)}[op]:
                    continue
            row = {f: members[0][f]} if f in members[0] else {}
            row.update({f"g{i}": aggregate(a, xs) for i, a in enumerate(q["aggs"])})
            out.append(row)
    for key in reversed(q["order"]):
        if key[0] == "score":
            out.sort(key=lambda r: score_of(key[1], doc_of[id(r)]), reverse=key[2] is not True)
        elif key[0] == "s0":
            out.sort(key=lambda r: r["s0"], reverse=key[1] is False)
        else:
            out.sort(key=lambda d: rank(d.get(key[0], MISSING)), reverse=not key[1])
    out = out[q["offset"] or 0:]
    if q["limit"] is not None:
        out = out[:q["limit"]]
    return [canon(d) for d in out]


# ---- roads

INDEX_KINDS = {
    "btree-before": ("btree", True),
    "btree-after": ("btree", False),
    "hash": ("hash", False),
    "gin": ("gin", False),
    "gist": ("gist", False),
}
ROADS = list(INDEX_KINDS) + ["reopen-log", "reopen-checkpoint", "paged"]


def road_script(road, docs):
    """The road's setup as Python lines: `db` holds the documents at the end."""
    puts = lambda part: [f"db.put({slug!r}, {json.dumps(json.dumps(doc))})"  # noqa: E731
                         for slug, doc in part]
    index = lambda kind: [f"db.execute('CREATE INDEX ON d USING {kind} ({f})')"  # noqa: E731
                          for f in FIELDS + SYSTEM]
    if road == "plain":
        return ["db = DB()"] + puts(docs)
    if road in INDEX_KINDS:
        kind, before = INDEX_KINDS[road]
        return ["db = DB()"] + (index(kind) + puts(docs) if before else puts(docs) + index(kind))
    half = len(docs) // 2
    lines = ["with DB(path) as db:"]
    body = index("btree") + puts(docs[:half])
    if road != "reopen-log":
        body.append("db.compact()")
    body += puts(docs[half:])
    if road == "paged":
        body.append("db.compact()")
    lines += ["    " + line for line in body]
    lines.append("db = DB.open_paged(path)" if road == "paged" else "db = DB(path)")
    return lines


def open_road(road, docs, path):
    scope = {"DB": DB, "path": path}
    exec("\n".join(road_script(road, docs)), scope)  # the very lines a reproduction prints
    return scope["db"]


def twin(db, docs):
    """A database without indexes holding the same documents with the same member order as
    `db`: a checkpoint files members by node id, not in the order they were put, and rows
    that tie keep member order."""
    order = [r.slug for r in db.query("SELECT _key FROM d")]
    last = {slug: doc for slug, doc in docs}
    plain = DB()
    for slug in order:
        plain.put(slug, json.dumps(last[slug]))
    for slug, doc in last.items():
        if slug not in order:
            plain.put(slug, json.dumps(doc))
    return plain


def answer(db, q):
    try:
        return [canon(json.loads(r.payload)) if r.payload else r.slug for r in db.query(query_sql(q))]
    except OSError as e:
        return Raised(str(e))


def differs(docs, q, road, tmp):
    """The plain answer and the road's (or the reference evaluator's, road None) to q over
    docs when they differ; None when they agree."""
    path = os.path.join(tmp, f"s{time.monotonic_ns()}")
    db = open_road("plain" if road is None else road, docs, path)
    plain = twin(db, docs)
    want = answer(plain, q)
    got = reference_answer(docs, q) if road is None else answer(db, q)
    db.close()
    plain.close()
    return None if got == want else (want, got)


def shrink(docs, q, road, tmp):
    """The smallest documents and query found that still disagree."""
    changed = True
    while changed:
        changed = False
        for simpler in simpler_queries(q):
            if differs(docs, simpler, road, tmp):
                q, changed = simpler, True
                break
        fewer = drop_chunks_while_failing(docs, lambda trial: differs(trial, q, road, tmp))
        if len(fewer) < len(docs):
            docs, changed = fewer, True
    return docs, q


def reproduction(docs, q, road, tmp):
    want, got = differs(docs, q, road, tmp)
    lines = ["import json, tempfile", "from quorvel import DB",
             "path = tempfile.mkdtemp() + '/db'"] + road_script(road or "plain", docs)
    lines.append(f"print(db.query({query_sql(q)!r}))")
    return (f"road {road or 'reference evaluator'} disagrees with the plain database (or "
            f"a road raised)\n"
            + "\n".join(lines) + f"\n# plain gives {want}\n# {'road' if road else 'evaluator'} gives {got}")


def test_select_roads_agree(tmp_path):
    rng = random.Random(SEED)
    tmp = str(tmp_path)
    done = queries = with_rows = 0
    for _ in rounds(DIFF_ROUNDS, "QV_DIFF_SECONDS"):
        docs = random_docs(rng, rng.choice([8, 30, 80]))
        dbs = {road: open_road(road, docs, os.path.join(tmp, f"r{done}-{road}"))
               for road in ["plain"] + ROADS}
        twins = {road: twin(db, docs) for road, db in dbs.items()}
        try:
            for _ in range(60):
                q = random_query(rng)
                queries += 1
                want = answer(dbs["plain"], q)
                if reference_answer(docs, q) != want:
                    small_docs, small_q = shrink(docs, q, None, tmp)
                    pytest.fail(reproduction(small_docs, small_q, None, tmp))
                with_rows += bool(want)
                for road in ROADS:
                    if answer(dbs[road], q) != answer(twins[road], q):
                        small_docs, small_q = shrink(docs, q, road, tmp)
                        pytest.fail(reproduction(small_docs, small_q, road, tmp))
        finally:
            for db in list(dbs.values()) + list(twins.values()):
                db.close()
        done += 1
    # Floors, not targets: over half of the queries answer with rows.
    assert queries >= 60 and with_rows >= queries // 4, (queries, with_rows)


# ---- GROUP BY aliases and names that must be refused
#
# A GROUP BY name that is an alias groups by what its column shows: the field of a plain
# field's alias (also where the alias is another field's name), the value of a CASE. Each
# road must give the reference evaluator's groups. Select lists that would land two columns
# under one key, and GROUP BY an aggregate's alias, must be refused on every road; any other
# outcome, an answer included, fails. Shown to fail by grouping every alias as a field again
# in the engine: the first alias query disagreed with the evaluator.

ALIAS_ROUNDS = 35


def random_alias_query(rng):
    f = rng.choice(FIELDS)
    kind = rng.choice(["field", "shadow", "case"])
    if kind == "field":
        q = {"column": f"{f} AS k", "name": "k", "field": f}
    elif kind == "shadow":
        name = rng.choice([g for g in FIELDS if g != f])
        q = {"column": f"{f} AS {name}", "name": name, "field": f}
    else:
        t = rng.randrange(-5, 6)
        q = {"column": f"CASE WHEN x > {t} THEN 'hi' ELSE 'lo' END AS k", "name": "k",
             "case": t}
    q["where"] = [random_condition(rng) for _ in range(rng.choice([0, 0, 1, 2]))]
    q["having"] = rng.randrange(0, 3) if rng.random() < 0.3 else None
    q["order"] = rng.choice([None, True, False])
    q["limit"] = rng.randrange(0, 6) if rng.random() < 0.3 else None
    return q


def alias_sql(q):
    sql = f"SELECT {q['column']}, COUNT(*) AS n, SUM(x) AS s FROM d"
    if q["where"]:
        sql += " WHERE " + " AND ".join(cond_sql(c) for c in q["where"])
    sql += f" GROUP BY {q['name']}"
    if q["having"] is not None:
        sql += f" HAVING n > {q['having']}"
    if q["order"] is not None:
        sql += f" ORDER BY {q['name']} {'ASC' if q['order'] else 'DESC'}"
    if q["limit"] is not None:
        sql += f" LIMIT {q['limit']}"
    return sql


def alias_reference(docs, q):
    rows = [d for d in members_of_d(docs) if all(holds(c, d) for c in q["where"])]

    def key_value(d):
        if "case" in q:
            return "hi" if d["x"] > q["case"] else "lo"
        return d.get(q["field"], MISSING)

    groups = {}
    for d in rows:
        groups.setdefault(group_key(key_value(d)), []).append(d)
    out = []
    for members in groups.values():
        if q["having"] is not None and not len(members) > q["having"]:
            continue
        v = key_value(members[0])
        row = {} if v is MISSING else {q["name"]: v}
        row.update({"n": len(members), "s": float(sum(d["x"] for d in members))})
        out.append(row)
    if q["order"] is not None:
        out.sort(key=lambda r: rank(r.get(q["name"], MISSING)), reverse=not q["order"])
    if q["limit"] is not None:
        out = out[:q["limit"]]
    return [canon(r) for r in out]


def alias_answer(db, q):
    try:
        return [canon(json.loads(r.payload)) for r in db.query(alias_sql(q))]
    except OSError as e:
        return Raised(str(e))


def shrink_documents(docs, fails):
    """The fewest documents found for which fails(docs) still holds, dropping halves, then
    quarters, down to single documents."""
    return drop_chunks_while_failing(docs, fails)


def alias_disagreement(docs, q, road, tmp):
    """(want, got) of the plain database against the evaluator (road None) or against the
    road, when they differ."""
    path = os.path.join(tmp, f"a{time.monotonic_ns()}")
    db = open_road("plain" if road is None else road, docs, path)
    plain = twin(db, docs)
    try:
        want = alias_answer(plain, q)
        got = alias_reference(docs, q) if road is None else alias_answer(db, q)
    finally:
        db.close()
        plain.close()
    return None if got == want else (want, got)


REFUSED_LISTS = [
    ("SELECT {f}, {f} FROM d", 'two output columns have the key "{f}"'),
    ("SELECT MIN(x), MIN({f}) FROM d", 'two output columns have the key "min"'),
    ("SELECT {f}, COUNT(*), COUNT({g}) FROM d GROUP BY {f}", 'two output columns have the key "count"'),
    ("SELECT {f} AS k, {g} AS k FROM d WHERE x > 0", 'two output columns have the key "k"'),
    ("SELECT {f} AS {g}, {g} FROM d ORDER BY {g}", 'two output columns have the key "{g}"'),
    ("SELECT {f}, SUM(x) AS t FROM d GROUP BY {f}, t", "GROUP BY t names an aggregate"),
]


def test_group_by_aliases_and_refused_names_on_every_road(tmp_path):
    rng = random.Random(SEED + 1)
    tmp = str(tmp_path)
    done = queries = with_rows = 0
    for _ in rounds(ALIAS_ROUNDS, "QV_DIFF_SECONDS", share=0.25):
        docs = random_docs(rng, rng.choice([8, 30, 80]))
        dbs = {road: open_road(road, docs, os.path.join(tmp, f"n{done}-{road}"))
               for road in ["plain"] + ROADS}
        twins = {road: twin(db, docs) for road, db in dbs.items()}
        try:
            for _ in range(30):
                q = random_alias_query(rng)
                queries += 1
                with_rows += bool(alias_reference(docs, q))
                for road in [None] + ROADS:
                    got = alias_reference(docs, q) if road is None else alias_answer(dbs[road], q)
                    want = alias_answer(dbs["plain"] if road is None else twins[road], q)
                    if got == want:
                        continue
                    small = shrink_documents(
                        docs, lambda ds: alias_disagreement(ds, q, road, tmp) is not None)
                    want, got = alias_disagreement(small, q, road, tmp)
                    lines = ["import json, tempfile", "from quorvel import DB",
                             "path = tempfile.mkdtemp() + '/db'"] + road_script(road or "plain", small)
                    pytest.fail(f"road {road or 'reference evaluator'} disagrees\n"
                                + "\n".join(lines) + f"\nprint(db.query({alias_sql(q)!r}))"
                                + f"\n# plain gives {want}\n# {'road' if road else 'evaluator'} gives {got}")
                f, g = rng.sample(FIELDS, 2)
                template, message = rng.choice(REFUSED_LISTS)
                sql = template.format(f=f, g=g)
                for road, db in dbs.items():
                    try:
                        outcome = [r.payload for r in db.query(sql)]
                    except OSError as e:
                        outcome = str(e)
                    assert isinstance(outcome, str) and message.format(f=f, g=g) in outcome, \
                        (road, sql, outcome)
        finally:
            for db in list(dbs.values()) + list(twins.values()):
                db.close()
        done += 1
    # Floors, not targets: about four in five of the queries answer with rows.
    assert queries >= 30 and with_rows >= queries // 4, (queries, with_rows)


# ---- Query vectors: every road refuses one of another length alike ----------------------
#
# Random documents with stored vectors of one length, and random vector queries (VECTOR_NEAR
# first or after a filter, ORDER BY a vector score or a distance operator, a score column),
# each with a query vector that fits the field or has another length, given as a literal, as
# a $1 list or through prepare. A fitting vector must give every road the plain database's
# answer; any other length must be refused on every road with put_vector's message, and
# nothing else. Shown to fail by letting the executor compare a vector over the common
# length again: the refusal is then missing on the first query of another length.

VECTOR_ROUNDS = 9
VECTOR_ROADS = ["hnsw", "reopen-checkpoint", "paged"]
VECTOR_SHAPES = [
    "SELECT _key FROM d WHERE VECTOR_NEAR(e, {v}, {k})",
    "SELECT _key FROM d WHERE n >= {n} AND VECTOR_NEAR(e, {v}, {k})",
    "SELECT _key FROM d ORDER BY {score}(e, {v}) {direction} LIMIT {k}",
    "SELECT _key FROM d WHERE n < {n} ORDER BY e {op} {v} LIMIT {k}",
    "SELECT _key, {score}(e, {v}) AS s FROM d WHERE n < {n}",
]


def vector_road_script(road, docs):
    """The road's setup as Python lines; docs are (key, n, vector) triples."""
    def puts(part):
        lines = []
        for key, n, vec in part:
            lines.append(f"db.put('d/{key}', {json.dumps(json.dumps({'_collection': 'd', 'n': n}))})")
            lines.append(f"db.put_vector('d/{key}', 'e', {vec!r})")
        return lines
    if road in ("plain", "hnsw"):
        lines = ["db = DB()"] + puts(docs)
        if road == "hnsw":
            # The graph searched to the end answers exactly, as the plain scan does.
            lines += ["db.execute('CREATE INDEX ON d USING hnsw (e)')", "db.set_hnsw_ef_search(10**9)"]
        return lines
    half = len(docs) // 2
    body = puts(docs[:half]) + ["db.compact()"] + puts(docs[half:]) + ["db.compact()"]
    return (["with DB(path) as db:"] + ["    " + line for line in body]
            + ["db = DB.open_paged(path)" if road == "paged" else "db = DB(path)"])


def random_vector_case(rng, dim):
    length = dim if rng.random() < 0.4 else rng.choice([n for n in range(1, dim + 4) if n != dim])
    shape = rng.choice(VECTOR_SHAPES)
    fill = {"k": rng.randint(1, 6), "n": rng.randint(0, 20),
            "score": rng.choice(["VECTOR_L2", "VECTOR_COSINE", "VECTOR_DOT", "VECTOR_L1"]),
            "direction": rng.choice(["ASC", "DESC"]), "op": rng.choice(["<->", "<=>", "<#>", "<+>"])}
    vec = [round(rng.uniform(-1, 1), 3) for _ in range(length)]
    return shape, fill, vec, rng.choice(["literal", "param", "prepared"])


def vector_call(case):
    """The case's query as a Python expression over `db`."""
    shape, fill, vec, way = case
    if way == "literal":
        return f"db.query({shape.format(v='[' + ', '.join(map(repr, vec)) + ']', **fill)!r})"
    text = shape.format(v="$1", **fill)
    if way == "param":
        return f"db.query({text!r}, [{vec!r}])"
    return f"db.query_prepared(db.prepare({text!r}), [{vec!r}])"


def vector_answer(db, case):
    shape = case[0]
    try:
        rows = [json.loads(r.payload) for r in eval(vector_call(case), {"db": db})]
    except OSError as e:
        return Raised(str(e))
    # Without an ordering, rows come in member order, which a checkpoint may change.
    return rows if "ORDER BY" in shape or "VECTOR_NEAR" in shape else sorted(
        rows, key=lambda r: r["_key"])


def vector_case_fails(docs, case, road, tmp):
    """What is wrong with the case on the road, or None."""
    dim = len(docs[0][2])
    _, _, vec, _ = case
    path = os.path.join(tmp, f"v{time.monotonic_ns()}")
    scope = {"DB": DB, "path": path}
    exec("\n".join(vector_road_script(road, docs)), scope)
    db = scope["db"]
    try:
        got = vector_answer(db, case)
        if len(vec) != dim:
            want = f"vector has {len(vec)} components; this field's vectors have {dim}"
            return None if isinstance(got, Raised) and got.text == want else (want, got)
        plain = {"DB": DB}
        exec("\n".join(vector_road_script("plain", docs)), plain)
        want = vector_answer(plain["db"], case)
        plain["db"].close()
        return None if got == want else (want, got)
    finally:
        db.close()


def test_query_vectors_of_another_length_are_refused_on_every_road(tmp_path):
    rng = random.Random(SEED + 1)
    tmp = str(tmp_path)
    refused = answered = 0
    for _ in rounds(VECTOR_ROUNDS, "QV_DIFF_VECTOR_SECONDS"):
        dim = rng.randint(2, 6)
        docs = [(f"k{i}", rng.randint(0, 20), [round(rng.uniform(-1, 1), 3) for _ in range(dim)])
                for i in range(rng.choice([5, 20, 60]))]
        for road in ["plain"] + VECTOR_ROADS:
            for _ in range(15):
                case = random_vector_case(rng, dim)
                if vector_case_fails(docs, case, road, tmp) is None:
                    fits = len(case[2]) == dim
                    answered, refused = answered + fits, refused + (not fits)
                    continue
                small = drop_while_failing(docs, lambda d: bool(d) and
                                           vector_case_fails(d, case, road, tmp) is not None)
                want, got = vector_case_fails(small, case, road, tmp)
                lines = ["import tempfile", "from quorvel import DB",
                         "path = tempfile.mkdtemp() + '/db'"] + vector_road_script(road, small)
                lines.append(f"print({vector_call(case)})")
                pytest.fail(f"road {road} disagrees with the plain database or the refusal\n"
                            + "\n".join(lines) + f"\n# want {want}\n# got {got}")
    assert refused >= 20 and answered >= 10, (refused, answered)
