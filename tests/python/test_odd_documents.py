"""Odd but valid documents, written through every write road, read back on every read road.

A round writes a random set of documents, edges and vectors through put, put_many, INSERT and
UPDATE (literal and parameter), edge INSERT, link_meta and put_vector, some inside BEGIN/COMMIT
or a bulk window, sometimes under the JSON log format. The values are the odd corners of JSON:
repeated member names, nesting up to the reader's limit, escapes (surrogate pairs, escaped NUL),
long strings and member names, every lexical form of a number, whitespace everywhere, odd
slugs and `_collection` values, system-looking members written by the user.

The same reads (get, SELECT *, COUNT(*), a filter on each plain member, SHOW TABLES, edges,
vectors) are then made live, after a read-only and a paged open of the log, after replaying
the log, and after a checkpoint (writable, read-only and paged). Every road must answer as the
live session did, and a writable open must still accept a put. `get` is compared by value:
the live text keeps the bytes the user wrote, a checkpoint writes the canonical form.

Every round runs in a child process, so a crash, an abort or a hang fails the round instead
of the run. A failing round is shrunk (operations dropped, then members dropped and values
simplified) and printed as a reproduction.

Seeded and bounded in time: QV_ODDDOC_SEED picks the seed, QV_ODDDOC_SECONDS the time (25 s)."""
import json
import os
import random
import subprocess
import sys
import time

import pytest

from quorvel import DB
from shrinking import drop_chunks_while_failing

SEED = int(os.environ.get("QV_ODDDOC_SEED", "20261216"))
SECONDS = float(os.environ.get("QV_ODDDOC_SECONDS", "25"))
ROUND_TIMEOUT = 90
SHRINK_RUNS = 60

# The reader's nesting budget: 127 arrays and objects may be open at once, the document's own
# object included.
MAX_DEPTH = 127
# Names "dict.bin" can hold (a u16 length): a longer collection or edge type is refused.
MAX_NAME = 65535

# ---------------------------------------------------------------------------------------------
# The child: writes a case, then observes it on every road. It prints one JSON object.

CHILD = r'''
import json, math, os, sys
from quorvel import DB

case = json.load(open(sys.argv[1], encoding="utf-8"))
path = sys.argv[2]


def tag(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return ["b", v]
    if isinstance(v, int):
        return ["i", str(v)]
    if isinstance(v, float):
        return ["f", repr(v)]
    if isinstance(v, str):
        return ["s", v]
    if isinstance(v, list):
        return ["a", [tag(x) for x in v]]
    return ["o", [[k, tag(v[k])] for k in sorted(v)]]


def norm(text):
    """The value of a JSON text: a repeated member keeps its last value (as the engine reads
    it), -0 is the float -0.0, integers and floats stay apart."""
    if text is None:
        return None
    try:
        v = json.loads(text, object_pairs_hook=dict,
                       parse_int=lambda s: -0.0 if s == "-0" else int(s))
    except ValueError as e:
        return "UNPARSABLE: " + str(e)
    return tag(v)


def err(e):
    return "ERR " + type(e).__name__ + ": " + str(e)[:160]


def attempt(f):
    try:
        return f()
    except BaseException as e:  # noqa: BLE001 - the kind of failure is the answer
        return err(e)


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def run_op(db, op):
    road = op["road"]
    if road == "put":
        return db.put(op["slug"], op["text"])
    if road == "put_many":
        return db.put_many([tuple(p) for p in op["pairs"]])
    if road == "sql":
        return db.execute(op["sql"], op["params"]) if op["params"] is not None else db.execute(op["sql"])
    if road == "link_meta":
        return db.link_meta(op["from"], op["to"], op["type"], op["text"])
    if road == "link":
        return db.link(op["from"], op["to"], op["type"])
    if road == "put_vector":
        return db.put_vector(op["slug"], op["field"], op["data"])
    if road == "begin":
        return db.execute("BEGIN")
    if road == "commit":
        return db.execute("COMMIT")
    if road == "begin_bulk":
        return db.begin_bulk()
    if road == "end_bulk":
        return db.end_bulk()
    raise AssertionError(road)


def plan_of(db):
    """What to read on every road, fixed from the live session."""
    slugs = sorted(db.all_slugs())
    tables = sorted(json.loads(h.payload)["name"] for h in db.show("SHOW TABLES"))
    names = [t for t in tables if t.isidentifier() and t.isascii() and t.lower() not in case["keywords"]]
    filters = []
    for coll in names:
        for h in attempt(lambda: db.query(f"SELECT * FROM {coll}")) or []:
            if isinstance(h, str):
                break
            row = json.loads(h.payload)
            for k, v in row.items():
                if k.isidentifier() and k.isascii() and k.lower() not in case["keywords"] \
                        and (v is None or isinstance(v, (bool, int, float, str))):
                    filters.append([coll, k, v])
    filters = [list(f) for f in {json.dumps(f): f for f in filters}.values()][:40]
    vectors = [[op["slug"], op["field"]] for op in case["ops"] if op["road"] == "put_vector"]
    return {"slugs": slugs, "collections": names, "filters": filters, "vectors": vectors}


def observe(db, plan):
    o = {}
    o["all_slugs"] = attempt(lambda: sorted(db.all_slugs()))
    o["node_count"] = attempt(db.node_count)
    o["edge_count"] = attempt(db.edge_count)
    o["show_tables"] = attempt(lambda: sorted(
        (json.loads(h.payload)["name"], json.loads(h.payload)["count"]) for h in db.show("SHOW TABLES")))
    for s in plan["slugs"]:
        o["get " + repr(s)] = attempt(lambda: norm(db.get(s)))
        o["edges_from " + repr(s)] = attempt(lambda: sorted(
            [e.to_slug, e.edge_type, norm(e.meta_json)] for e in db.edges_from(s)))
    for coll in plan["collections"]:
        o["select * " + coll] = attempt(lambda: sorted(
            [h.slug, norm(h.payload)] for h in db.query(f"SELECT * FROM {coll}")))
        o["count " + coll] = attempt(lambda: db.query(f"SELECT COUNT(*) AS n FROM {coll}")[0].payload)
    for coll, k, v in plan["filters"]:
        if v is None:
            sql, params = f"SELECT _key FROM {coll} WHERE {k} IS NULL", None
        else:
            sql, params = f"SELECT _key FROM {coll} WHERE {k} = $1", [v]
        o["filter " + sql + " " + repr(v)] = attempt(lambda: sorted(h.payload for h in db.query(sql, params)))
        o["not null " + coll + "." + k] = attempt(lambda: db.query(
            f"SELECT COUNT(*) AS n FROM {coll} WHERE {k} IS NOT NULL")[0].payload)
    for s, f in plan["vectors"]:
        o["vector " + repr(s) + " " + f] = attempt(lambda: repr(db.get_vector(s, f)))
    return o


out = {"writes": [], "roads": {}}
db = DB(path)
if case["wal_format"]:
    db.execute("SET WAL_FORMAT = " + case["wal_format"])
in_txn = in_bulk = False
for op in case["ops"]:
    r = attempt(lambda: run_op(db, op))
    out["writes"].append(r if isinstance(r, str) else "ok")
    if op["road"] == "begin":
        in_txn = not isinstance(r, str)
    elif op["road"] == "commit":
        in_txn = False
    elif op["road"] == "begin_bulk":
        in_bulk = not isinstance(r, str)
    elif op["road"] == "end_bulk":
        in_bulk = False
if in_txn:
    out["writes"].append(attempt(lambda: db.execute("COMMIT")) and "ok")
if in_bulk:
    out["writes"].append(attempt(db.end_bulk) or "ok")
plan = plan_of(db)
out["plan"] = plan
out["roads"]["live"] = observe(db, plan)
db.close()


def road(name, opener):
    try:
        d = opener(path)
    except BaseException as e:  # noqa: BLE001
        out["roads"][name] = {"open": err(e)}
        return
    out["roads"][name] = observe(d, plan)
    d.close()


road("read-only open of the log", DB.open_read_only)
road("paged open of the log", DB.open_paged)
road("replay of the log", DB)
try:
    with DB(path) as d:
        d.compact()
    road("open after a checkpoint", DB)
    road("read-only open after a checkpoint", DB.open_read_only)
    road("paged open after a checkpoint", DB.open_paged)
except BaseException as e:  # noqa: BLE001
    out["roads"]["checkpoint"] = {"open": err(e)}
after = '{"_collection":"after","n":1}'
try:
    with DB(path) as d:
        d.put("after/one", after)
    with DB(path) as d:
        out["after"] = d.get("after/one") is not None
except BaseException as e:  # noqa: BLE001
    out["after"] = err(e)
print(json.dumps(out))
'''

# SQL words a member name must not be for a bare `WHERE name = $1`.
KEYWORDS = ["select", "from", "where", "and", "or", "not", "null", "is", "in", "like", "ilike",
            "between", "true", "false", "order", "by", "group", "limit", "offset", "as", "on",
            "count", "sum", "avg", "min", "max", "distinct", "having", "match", "case", "when",
            "then", "else", "end", "asc", "desc", "union", "all", "any", "with", "insert", "update",
            "delete", "set", "into", "values", "search", "bm25", "exists", "graph", "shortest"]


def run_case(case, tmp_path, tag):
    d = tmp_path / f"db-{tag}"
    if d.exists():
        import shutil
        shutil.rmtree(d)
    case_file = tmp_path / f"case-{tag}.json"
    case_file.write_text(json.dumps(dict(case, keywords=KEYWORDS)), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        p = subprocess.run([sys.executable, "-c", CHILD, str(case_file), str(d)],
                           capture_output=True, timeout=ROUND_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return None, "the round hung (no answer in %d s)" % ROUND_TIMEOUT
    if p.returncode != 0:
        return None, "the child ended with %d: %s" % (p.returncode, p.stderr.decode(errors="replace")[-800:])
    return json.loads(p.stdout), None


def problems(case, out):
    """Every disagreement of a road with the live session, as (kind, text)."""
    found = []
    for i, (op, r) in enumerate(zip(case["ops"], out["writes"])):
        # A valid document, edge or metadata text is never refused.
        if r != "ok" and op.get("must_accept"):
            found.append(("refused", f"write {i} ({op['road']}) was refused: {r}"))
    live = out["roads"]["live"]
    for key, v in live.items():
        if isinstance(v, str) and v.startswith("ERR") and (key.startswith("get ") or key.startswith("select *")):
            found.append(("live error", f"live {key}: {v}"))
    for name, obs in out["roads"].items():
        if name == "live":
            continue
        if "open" in obs:
            found.append(("open " + name, f"{name} failed: {obs['open']}"))
            continue
        for key, v in live.items():
            if obs.get(key) != v:
                found.append((name + " | " + key.split(" ")[0],
                              f"{name}, {key}:\n    live: {str(v)[:300]}\n    here: {str(obs.get(key))[:300]}"))
    if out.get("after") is not True:
        found.append(("after", f"a writable open then a put and a reopen: {out.get('after')}"))
    return found


# ---------------------------------------------------------------------------------------------
# Generating odd but valid input.

NUMBERS = ["0", "-0", "0.0", "-0.0", "1e-400", "-1e-400", "123456789012345678901234567890",
           "18446744073709551616", "18446744073709551615", "-9223372036854775808",
           "-9223372036854775809", "9223372036854775807", "9223372036854775808", "1.0e+2", "1E2",
           "1e-7", "5e-324", "4.9e-324", "1.7976931348623157e308", "-1.7976931348623157E+308",
           "0.1", "2.5E-3", "1.00000000000000000001", "9007199254740993", "3.0", "-7", "42",
           "1e0", "0e10", "-0E-0", "100000000000000000000.0"]
STRINGS = ['""', '"\\u0000"', '"a\\u0000b"', '"\\ud83d\\ude00"', '"\\uD834\\uDD1E x"', '"\\u00e9"',
           '"é"', '"日本語"', '"😀"', '"\\n\\t\\r\\b\\f"', '"\\\\"', '"\\""', '"\\/"', '"\\uFFFF"',
           '"\\uFEFF"', '"\\u001f"', '"it\'s"', '"%_"', '"a b"', '"\\u0041"', '"\\uDBFF\\uDFFF"',
           '"\\u007f"']
ODD_NAMES = ["", " ", "a b", "é", "日本", "😀", "\\u0000", "k\\u0000k", "\\ud83d\\ude00", "\\\\",
             "\\\"", "_key", "_id", "_created_unix", "_updated_unix", "_collection", "_rev",
             "count", "select", "a.b", "a/b", "1", "-"]
PLAIN_NAMES = ["m0", "m1", "m2", "note", "size", "f_x"]
KEYS = ["k", "ünï", "日本", "😀", "a b", "it's", "q\"q", "back\\slash", "dot.dot", "with/slash",
        "-", "0", "_", "%", "k\x00k", "tab\tx", "x" * 300]


def ws(rng):
    return rng.choice(["", "", "", " ", "\n", "\t", "\r\n", "  \t \n "])


def gen_string(rng):
    r = rng.random()
    if r < 0.6:
        return rng.choice(STRINGS)
    if r < 0.8:
        return json.dumps("".join(rng.choice("aé😀\x00\"\\/\n'") for _ in range(rng.randint(1, 20))),
                          ensure_ascii=rng.random() < 0.5)
    n = rng.choice([1000, 65535, 65536, 70000, 300000])
    return '"' + rng.choice(["x", "é", "\\u00e9", "😀"]) * (n // 4) + '"'


def gen_value(rng, budget):
    """JSON text of a value that may open at most `budget` arrays and objects."""
    r = rng.random()
    if budget > 0 and r < 0.06:
        depth = rng.choice([budget, budget, max(1, budget - 1), rng.randint(1, budget)])
        inner = rng.choice(["", "1", '"x"', "{}", "[]", "null"])
        if inner in ("{}", "[]"):
            depth = max(0, depth - 1)
        kinds = [rng.random() < 0.5 for _ in range(depth)]
        text = inner if inner else "1"
        for obj in kinds:
            text = ("{" + ws(rng) + '"d"' + ws(rng) + ":" + text + "}") if obj else ("[" + text + ws(rng) + "]")
        return text
    if budget > 0 and r < 0.18:
        items = [gen_value(rng, budget - 1) for _ in range(rng.randint(0, 4))]
        return "[" + ws(rng) + ("," + ws(rng)).join(items) + ws(rng) + "]"
    if budget > 0 and r < 0.28:
        return gen_object(rng, budget - 1, [])
    if r < 0.55:
        return rng.choice(NUMBERS)
    if r < 0.85:
        return gen_string(rng)
    return rng.choice(["true", "false", "null"])


def gen_name(rng):
    r = rng.random()
    if r < 0.5:
        return json.dumps(rng.choice(PLAIN_NAMES))
    if r < 0.9:
        return '"' + rng.choice(ODD_NAMES) + '"'
    return '"' + "n" * rng.choice([300, 65535, 65536, 70000]) + '"'


def gen_object(rng, budget, fixed):
    """An object's text: the `fixed` members first, then random ones, some repeated."""
    members = list(fixed)
    for _ in range(rng.randint(0, 5)):
        members.append([gen_name(rng), gen_value(rng, budget)])
    if members and rng.random() < 0.2:
        # A repeated name; "_collection" only with a short value, so that the document is
        # never refused for a collection name beyond the limit.
        name = rng.choice(members)[0]
        members.append([name, gen_value(rng, budget) if name != '"_collection"' else gen_collection(rng)])
    return render_object(members, rng.random() < 0.3)


def render_object(members, spaced):
    sep = " \n\t" if spaced else ""
    return "{" + sep + ("," + sep).join(f"{n}{sep}:{sep}{v}" for n, v in members) + sep + "}"


def gen_collection(rng):
    r = rng.random()
    if r < 0.7:
        return json.dumps(rng.choice(["c", "c", "c2", "odd"]))
    return rng.choice(['""', "5", "null", "true", '"true"', '"select"', '{"a":1}', '["c"]', '"a/b"', '"ünï"', '"a b"',
                       '"' + "L" * rng.choice([300, 65535]) + '"', '"c\\u0000"'])


def gen_slug(rng):
    r = rng.random()
    head = rng.choice(["c", "c2", "odd"])
    if r < 0.6:
        return f"{head}/{rng.choice(KEYS)}{rng.randint(0, 9)}"
    if r < 0.8:
        return rng.choice(["noslash", "/lead", "trail/", "a//b", "ü/ü", "c/" + "s" * rng.choice([300, 65535, 70000])])
    return f"{head}/{rng.randint(0, 99)}"


def gen_doc(rng, slug):
    coll = gen_collection(rng)
    fixed = [['"_collection"', coll]]
    if rng.random() < 0.15:
        fixed.append([rng.choice(['"_key"', '"_id"', '"_created_unix"', '"_updated_unix"']),
                      gen_value(rng, 0)])
    if rng.random() < 0.05:
        fixed = []
    text = gen_object(rng, MAX_DEPTH - 1, fixed)
    if rng.random() < 0.2:
        text = ws(rng) + text + ws(rng)
    return text, coll


def sql_literal(rng):
    r = rng.random()
    if r < 0.4:
        return rng.choice(["-0", "0.0", "-0.0", "123456789012345678901234567890", "18446744073709551615",
                           "9223372036854775807", "-9223372036854775808", "1.5", "3.0", "42"])
    if r < 0.8:
        s = "".join(rng.choice("aé😀\x00\"\\/'%_ ") for _ in range(rng.randint(0, 12)))
        return "'" + s.replace("'", "''") + "'"
    return rng.choice(["TRUE", "FALSE", "NULL"])


def py_param(rng):
    r = rng.random()
    if r < 0.35:
        return rng.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**64, 10**30, 9007199254740993])
    if r < 0.6:
        return rng.choice([0.0, -0.0, 5e-324, 1.7976931348623157e308, 0.1, 3.0, float("nan"),
                           float("inf"), float("-inf")])
    if r < 0.9:
        return "".join(rng.choice("aé😀\x00\"\\/'% ") for _ in range(rng.randint(0, 12))) or \
            rng.choice(["x" * 70000, "{\"a\":1}", "null"])
    return rng.choice([True, False, None])


def gen_vector(rng):
    r = rng.random()
    if r < 0.5:
        return [rng.uniform(-1, 1) for _ in range(rng.choice([1, 2, 3, 8]))]
    return rng.choice([[], [float("nan")], [float("inf"), 1.0], [-0.0, 0.0], [1e39], [1e-45, 3.4e38],
                       [0.5] * 65535, [0.5] * 65536])


def gen_case(rng):
    ops = []
    slugs = []
    for _ in range(rng.randint(1, 10)):
        r = rng.random()
        if r < 0.3:
            slug = gen_slug(rng)
            text, _ = gen_doc(rng, slug)
            ops.append({"road": "put", "slug": slug, "text": text, "must_accept": valid_slug(slug)})
            slugs.append(slug)
        elif r < 0.42:
            pairs = []
            for _ in range(rng.randint(1, 4)):
                slug = gen_slug(rng)
                pairs.append([slug, gen_doc(rng, slug)[0]])
                slugs.append(slug)
            ops.append({"road": "put_many", "pairs": pairs,
                        "must_accept": all(valid_slug(s) for s, _ in pairs)})
        elif r < 0.52:
            table = rng.choice(["c", "c2", "odd"])
            key = rng.choice(KEYS) + str(rng.randint(0, 9))
            names = rng.sample(PLAIN_NAMES, rng.randint(1, 3))
            if rng.random() < 0.5:
                vals = [sql_literal(rng) for _ in names]
                sql = f"INSERT INTO {table} (_key, {', '.join(names)}) VALUES ('{key.replace(chr(39), chr(39) * 2)}', {', '.join(vals)})"
                ops.append({"road": "sql", "sql": sql, "params": None})
            else:
                marks = ", ".join(f"${i + 2}" for i in range(len(names)))
                sql = f"INSERT INTO {table} (_key, {', '.join(names)}) VALUES ($1, {marks})"
                ops.append({"road": "sql", "sql": sql, "params": [key] + [py_param(rng) for _ in names]})
            slugs.append(f"{table}/{key}")
        elif r < 0.62:
            table = rng.choice(["c", "c2", "odd"])
            name = rng.choice(PLAIN_NAMES)
            if rng.random() < 0.5:
                sql = f"UPDATE {table} SET {name} = {sql_literal(rng)} WHERE {rng.choice(PLAIN_NAMES)} IS NOT NULL"
                ops.append({"road": "sql", "sql": sql, "params": None})
            else:
                ops.append({"road": "sql", "sql": f"UPDATE {table} SET {name} = $1", "params": [py_param(rng)]})
        elif r < 0.72 and slugs:
            a, b = rng.choice(slugs), rng.choice(slugs)
            etype = rng.choice(["t", "knows", "é", "a b", "x" * rng.choice([10, 65535])])
            meta = gen_object(rng, MAX_DEPTH - 1, [])
            ops.append({"road": "link_meta", "from": a, "to": b, "type": etype, "text": meta,
                        "must_accept": True})
        elif r < 0.78 and slugs:
            a, b = rng.choice(slugs), rng.choice(slugs)
            q = lambda s: "'" + s.replace("'", "''") + "'"  # noqa: E731
            if rng.random() < 0.5:
                sql = f"INSERT ({q(a)})-[:t {{w: {sql_literal(rng)}, n: {sql_literal(rng)}}}]->({q(b)})"
                ops.append({"road": "sql", "sql": sql, "params": None})
            else:
                sql = f"INSERT ({q(a)})-[:t {{w: $1}}]->({q(b)})"
                ops.append({"road": "sql", "sql": sql, "params": [py_param(rng)]})
        elif r < 0.85 and slugs:
            ops.append({"road": "put_vector", "slug": rng.choice(slugs), "field": rng.choice(["emb", "v2"]),
                        "data": gen_vector(rng)})
        elif r < 0.92:
            ops.append({"road": "begin"})
        else:
            ops.append({"road": "begin_bulk"})
        if ops[-1]["road"] in ("begin", "begin_bulk"):
            continue
        if rng.random() < 0.15:
            ops.append({"road": rng.choice(["commit", "end_bulk"])})
    return {"wal_format": rng.choice([None, None, "json", "binary"]), "ops": ops}


def valid_slug(slug):
    return True


# ---------------------------------------------------------------------------------------------


def reproduction(case):
    lines = ["db = DB(path)"]
    if case["wal_format"]:
        lines.append(f"db.execute('SET WAL_FORMAT = {case['wal_format']}')")
    for op in case["ops"]:
        road = op["road"]
        if road == "put":
            lines.append(f"db.put({op['slug']!r}, {op['text']!r})")
        elif road == "put_many":
            lines.append(f"db.put_many({[tuple(p) for p in op['pairs']]!r})")
        elif road == "sql":
            lines.append(f"db.execute({op['sql']!r}, {op['params']!r})")
        elif road == "link_meta":
            lines.append(f"db.link_meta({op['from']!r}, {op['to']!r}, {op['type']!r}, {op['text']!r})")
        elif road == "put_vector":
            lines.append(f"db.put_vector({op['slug']!r}, {op['field']!r}, {op['data']!r})")
        elif road in ("begin", "commit"):
            lines.append(f"db.execute({road.upper()!r})")
        else:
            lines.append(f"db.{road}()")
    text = "\n".join(lines)
    return text if len(text) < 6000 else text[:3000] + "\n...\n" + text[-2500:]


def shrink(case, kind, tmp_path):
    runs = [0]

    def fails(ops):
        if runs[0] >= SHRINK_RUNS:
            return False
        runs[0] += 1
        out, crash = run_case(dict(case, ops=ops), tmp_path, "shrink")
        if crash is not None:
            return kind == "crash"
        return any(k == kind for k, _ in problems(dict(case, ops=ops), out))

    ops = drop_chunks_while_failing(case["ops"], fails)
    # Then fewer members in each document and metadata text, while the failure remains.
    for i, op in enumerate(ops):
        if op["road"] not in ("put", "link_meta"):
            continue
        try:
            members = list(json.loads(op["text"], object_pairs_hook=lambda p: p))
        except (ValueError, TypeError):
            continue
        if not isinstance(members, list):
            continue
        def with_members(ms):
            body = "{" + ",".join(json.dumps(k) + ":" + json.dumps(v) for k, v in ms) + "}"
            return ops[:i] + [dict(op, text=body)] + ops[i + 1:]
        # Re-rendering changes the lexical form, so keep the original text when the failure
        # needs it.
        if not fails(with_members(members)):
            continue
        members = drop_chunks_while_failing(members, lambda ms: fails(with_members(ms)))
        ops = with_members(members)
    return dict(case, ops=ops)


def test_odd_documents_read_back_alike_on_every_road(tmp_path):
    rng = random.Random(SEED)
    deadline = time.monotonic() + SECONDS
    rounds = checked = 0
    while time.monotonic() < deadline:
        case = gen_case(rng)
        rounds += 1
        out, crash = run_case(case, tmp_path, "round")
        if crash is not None:
            small = shrink(case, "crash", tmp_path)
            pytest.fail(f"seed {SEED}, round {rounds}: {crash}\nreproduction:\n{reproduction(small)}")
        found = problems(case, out)
        if found:
            kind = found[0][0]
            small = shrink(case, kind, tmp_path)
            out2, _ = run_case(small, tmp_path, "final")
            again = problems(small, out2) if out2 else found
            detail = "\n".join(t for k, t in again if k == kind)[:4000] or found[0][1]
            pytest.fail(f"seed {SEED}, round {rounds}: {kind}\n{detail}\nreproduction:\n{reproduction(small)}")
        live = out["roads"]["live"]
        checked += sum(1 for v in live.values() if not (isinstance(v, str) and v.startswith("ERR")))
    # An error on every road is never agreement: the rounds must have read real answers.
    assert rounds > 0 and checked > rounds, (rounds, checked)


# ---------------------------------------------------------------------------------------------
# Faults the rounds found, kept as small deterministic cases.


def _tables(db):
    return sorted((json.loads(h.payload)["name"], json.loads(h.payload)["count"])
                  for h in db.show("SHOW TABLES"))


def _every_road(path):
    """SHOW TABLES after replaying the log, and after a checkpoint on each kind of open."""
    answers = {}
    with DB(str(path)) as db:
        answers["replay"] = _tables(db)
    for name, opener in (("read-only", DB.open_read_only), ("paged", DB.open_paged)):
        with opener(str(path)) as db:
            answers[name + " of the log"] = _tables(db)
    with DB(str(path)) as db:
        db.compact()
    with DB(str(path)) as db:
        answers["checkpoint"] = _tables(db)
    for name, opener in (("read-only", DB.open_read_only), ("paged", DB.open_paged)):
        with opener(str(path)) as db:
            answers[name + " after a checkpoint"] = _tables(db)
    return answers


@pytest.mark.parametrize("writes", [
    [("noslash", '{"_collection":""}')],
    [("c/a", '{"_collection":"c"}'), ("c/b", '{"_collection":""}')],
    # Moved out of the empty collection, then into it again, then removed.
    [("c/a", '{"_collection":""}'), ("c/a", '{"_collection":"c"}')],
    [("c/a", '{"_collection":"c"}'), ("c/a", '{"_collection":""}'), ("c/a", None)],
])
@pytest.mark.parametrize("road", ["put", "put_many"])
def test_an_empty_collection_name_is_no_collection_on_every_road(tmp_path, writes, road):
    # A checkpoint records an empty collection as none, so the live session must too: SHOW
    # TABLES may not list a table that the next checkpoint drops.
    with DB(str(tmp_path)) as db:
        for slug, text in writes:
            if text is None:
                db.remove(slug)
            elif road == "put":
                db.put(slug, text)
            else:
                db.put_many([(slug, text)])
        live = _tables(db)
    assert all(name != "" for name, _ in live), live
    for road, tables in _every_road(tmp_path).items():
        assert tables == live, road


@pytest.mark.parametrize("batch", [
    [("c/a", '{"_collection":"d"}'), ("c/b", '{"_collection":"d"}')],
    [("c/a", '{"_collection":""}'), ("c/b", '{"x":1}')],
    [("c/b", '{"_collection":"d"}'), ("c/a", '{"_collection":"c"}'), ("c/a", '{"_collection":"d"}')],
])
def test_a_batch_that_empties_a_collection_lists_what_a_checkpoint_keeps(tmp_path, batch):
    with DB(str(tmp_path)) as db:
        db.put("c/a", '{"_collection":"c"}')
        db.put_many(batch)
        live = _tables(db)
    assert ("c", 0) not in live, live
    for road, tables in _every_road(tmp_path).items():
        assert tables == live, road


def test_an_insert_that_moves_the_last_member_lists_what_a_checkpoint_keeps(tmp_path):
    # "d/a" was put into collection c; the INSERT rewrites it into table d, emptying c.
    with DB(str(tmp_path)) as db:
        db.put("d/a", '{"_collection":"c"}')
        assert db.execute("INSERT INTO d (_key, x) VALUES ('a', 1), ('b', 2)") == 2
        live = _tables(db)
    assert live == [("d", 2)]
    for road, tables in _every_road(tmp_path).items():
        assert tables == live, road
