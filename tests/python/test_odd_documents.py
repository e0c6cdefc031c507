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
live session did, no read may raise but those MAY_RAISE lists, and a writable open must still
accept a put. `get` is compared by value: the live text keeps the bytes the user wrote, a
checkpoint writes the canonical form.

Some rounds then write a second time, alike on three copies: one that only has the log, the
checkpointed directory, and a paged open of it. The three must take the same writes and
answer alike, live, reopened and checkpointed again.

Every round runs in a child process, so a crash, an abort or a hang fails the round instead
of the run. A failing round is shrunk (operations dropped, then members dropped and values
simplified) and printed as a reproduction.

Seeded, ROUNDS_ODDDOC rounds: QV_ODDDOC_SEED picks the seed, QV_ODDDOC_SECONDS=<n> soaks n seconds."""
import json
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

from quorvel import DB
from shrinking import drop_chunks_while_failing
from case_rounds import rounds

SEED = int(os.environ.get("QV_ODDDOC_SEED", "20261216"))
ROUNDS_ODDDOC = 20
ROUND_TIMEOUT = 90
SHRINK_RUNS = 150

# The reader's nesting budget: 127 arrays and objects may be open at once, the document's own
# object included.
MAX_DEPTH = 127
# Names "dict.bin" can hold (a u16 length): a longer collection or edge type is refused.
MAX_NAME = 65535

# ---------------------------------------------------------------------------------------------
# The child: writes a case, then observes it on every road. It prints one JSON object.

CHILD = r'''
import json, shutil, sys, time
from quorvel import DB

case = json.load(open(sys.argv[1], encoding="utf-8"))
path = sys.argv[2]


CLOCK_KEYS = ("_created_unix", "_updated_unix")
# Set while two copies are written at different times: a stamp of the clock then reads as
# "clock", since the copies cannot agree on it.
mask_clock = False
NOW = time.time() * 1000


def tag(v, key=None):
    if v is None:
        return None
    if isinstance(v, bool):
        return ["b", v]
    if isinstance(v, int):
        if mask_clock and key in CLOCK_KEYS and abs(v - NOW) < 86400000:
            return ["clock"]
        return ["i", str(v)]
    if isinstance(v, float):
        return ["f", repr(v)]
    if isinstance(v, str):
        return ["s", v]
    if isinstance(v, list):
        return ["a", [tag(x) for x in v]]
    return ["o", [[k, tag(v[k], k)] for k in sorted(v)]]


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
    if road == "remove":
        return db.remove(op["slug"])
    if road == "update_edge":
        return db.update_edge(op["from"], op["to"], op["type"], op["props"], op["text"])
    if road == "unlink_where":
        return db.unlink_where(op["from"], op["to"], op["type"], op["text"])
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
                if mask_clock and k in CLOCK_KEYS:
                    continue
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
    o["show_edges"] = attempt(lambda: sorted(h.payload for h in db.show("SHOW EDGES")))
    o["collection_names"] = attempt(db.collection_names)
    o["edge_schema"] = attempt(lambda: sorted(db.edge_schema()))
    o["show_tables"] = attempt(lambda: sorted(
        (json.loads(h.payload)["name"], json.loads(h.payload)["count"]) for h in db.show("SHOW TABLES")))
    for s in plan["slugs"]:
        o["get " + repr(s)] = attempt(lambda: norm(db.get(s)))
        o["edges_from " + repr(s)] = attempt(lambda: sorted(
            [e.to_slug or "", e.edge_type, json.dumps(norm(e.meta_json))] for e in db.edges_from(s)))
        o["edges_to " + repr(s)] = attempt(lambda: sorted(
            [e.from_slug or "", e.edge_type, json.dumps(norm(e.meta_json))] for e in db.edges_to(s)))
    for coll in plan["collections"]:
        o["select * " + coll] = attempt(lambda: sorted(
            [h.slug, norm(h.payload)] for h in db.query(f"SELECT * FROM {coll}")))
        o["count " + coll] = attempt(lambda: db.query(f"SELECT COUNT(*) AS n FROM {coll}")[0].payload)
        for g in ("geometry", "loc"):
            q = f"SELECT _key FROM {coll} WHERE ST_DWITHIN({g}, POINT(10.75 59.91), 3000000)"
            o["geo " + q] = attempt(lambda: sorted(h.payload for h in db.query(q)))
            q = f"SELECT _key FROM {coll} ORDER BY ST_DISTANCE({g}, POINT(0 0)) ASC LIMIT 3"
            o["geo " + q] = attempt(lambda: [h.payload for h in db.query(q)])
    for coll, k, v in plan["filters"]:
        if v is None:
            sql, params = f"SELECT _key FROM {coll} WHERE {k} IS NULL", None
        else:
            sql, params = f"SELECT _key FROM {coll} WHERE {k} = $1", [v]
        o["filter " + sql + " " + repr(v)] = attempt(lambda: sorted(h.payload for h in db.query(sql, params)))
        o["not null " + coll + "." + k] = attempt(lambda: db.query(
            f"SELECT COUNT(*) AS n FROM {coll} WHERE {k} IS NOT NULL")[0].payload)
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            for op in ("<", ">=", "<="):
                q = f"SELECT _key FROM {coll} WHERE {k} {op} $1"
                o["filter " + q + " " + repr(v)] = attempt(lambda: sorted(h.payload for h in db.query(q, [v])))
        if isinstance(v, str) and v:
            q = f"SELECT _key FROM {coll} WHERE {k} LIKE $1"
            o["filter " + q + " " + repr(v)] = attempt(lambda: sorted(h.payload for h in db.query(q, [v[:3]])))
            word = v.split()[0][:20] if v.split() else v[:5]
            if k == "note" and "'" not in word:
                q = f"SELECT _key FROM {coll} WHERE SEARCH('{word}')"
                o["text " + q] = attempt(lambda: sorted(h.payload for h in db.query(q)))
                q = f"SELECT _key FROM {coll} WHERE BM25(note, '{word}') > 0"
                o["text " + q] = attempt(lambda: sorted(h.payload for h in db.query(q)))
                o["text bm25_search " + repr(word)] = attempt(lambda: sorted(
                    [s, round(x, 9)] for s, x in db.bm25_search("note", word, 10)))
        q = f"SELECT {k} FROM {coll} ORDER BY {k} LIMIT 3"
        o["order " + q] = attempt(lambda: [norm(h.payload) for h in db.query(q)])
        q = f"SELECT {k}, COUNT(*) AS n FROM {coll} GROUP BY {k}"
        o["group " + q] = attempt(lambda: sorted(json.dumps(norm(h.payload)) for h in db.query(q)))
    for s, f in plan["vectors"]:
        o["vector " + repr(s) + " " + f] = attempt(lambda: repr(db.get_vector(s, f)))
    return o


def write_all(db, ops):
    results = []
    in_txn = in_bulk = False
    for op in ops:
        r = attempt(lambda: run_op(db, op))
        results.append(r if isinstance(r, str) else "ok")
        if op["road"] == "begin":
            in_txn = not isinstance(r, str)
        elif op["road"] == "commit":
            in_txn = False
        elif op["road"] == "begin_bulk":
            in_bulk = not isinstance(r, str)
        elif op["road"] == "end_bulk":
            in_bulk = False
    if in_txn:
        results.append(attempt(lambda: db.execute("COMMIT")) and "ok")
    if in_bulk:
        results.append(attempt(db.end_bulk) or "ok")
    return results


out = {"writes": [], "roads": {}}
db = DB(path)
if case["wal_format"]:
    db.execute("SET WAL_FORMAT = " + case["wal_format"])
for sql in case.get("indexes", []):
    db.execute(sql)
out["writes"] = write_all(db, case["ops"])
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
if case.get("ops2"):
    shutil.copytree(path, path + "-log")  # the state the checkpoint below will write
try:
    with DB(path) as d:
        d.compact()
    road("open after a checkpoint", DB)
    road("read-only open after a checkpoint", DB.open_read_only)
    road("paged open after a checkpoint", DB.open_paged)
except BaseException as e:  # noqa: BLE001
    out["roads"]["checkpoint"] = {"open": err(e)}

# More writes, once on a copy of the directory that only has the log and once on the
# checkpointed directory, whose documents are now read from the checkpoint's files: the two
# must write and answer alike.
if case.get("ops2"):
    mask_clock = True
    out["roads2"], out["writes2"] = {}, {}
    plan2 = None
    shutil.copytree(path, path + "-paged")
    for name, p, opener in (("on the log", path + "-log", DB), ("on a checkpoint", path, DB),
                            ("on a paged open of a checkpoint", path + "-paged", DB.open_paged)):
        try:
            d = opener(p)
            out["writes2"][name] = write_all(d, case["ops2"])
            if plan2 is None:
                plan2 = plan_of(d)
            out["roads2"]["writes " + name] = observe(d, plan2)
            d.close()
            road_name = "reopened after the writes " + name
            d = DB(p)
            out["roads2"][road_name] = observe(d, plan2)
            d.compact()
            d.close()
            d = DB(p)
            out["roads2"]["checkpoint after the writes " + name] = observe(d, plan2)
            d.close()
        except BaseException as e:  # noqa: BLE001
            out["roads2"]["writes " + name] = {"open": err(e)}
            break
    mask_clock = False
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
    for old in (d, tmp_path / f"db-{tag}-log", tmp_path / f"db-{tag}-paged"):
        if old.exists():
            shutil.rmtree(old)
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


# Reads that may end in an error, as (read, error, reason) with the read and the error as
# patterns; any other read that raises fails the round, on whichever road, even when every
# road raises alike. None so far: every read here has an answer (seeds 11 and 12 for 90 s
# each ended in no error). Shown to fail by making every collection GROUP BY raise in the
# engine: the first round failed, where the same error on every road had passed as agreement.
MAY_RAISE = [
]


def read_error(key, v):
    """Whether a read's answer is an error no listed refusal allows."""
    return isinstance(v, str) and v.startswith("ERR") and not any(
        re.match(read, key) and re.search(error, v) for read, error, _ in MAY_RAISE)


def problems(case, out):
    """Every disagreement of a road with the live session, and every read that raised, as
    (kind, text)."""
    found = []
    for i, (op, r) in enumerate(zip(case["ops"], out["writes"])):
        # A valid document, edge or metadata text is never refused.
        if r != "ok" and op.get("must_accept"):
            found.append(("refused", f"write {i} ({op['road']}) was refused: {r}"))
    for roads in (out["roads"], out.get("roads2", {})):
        for name, obs in roads.items():
            for key, v in obs.items():
                if key != "open" and read_error(key, v):
                    found.append(("read error | " + key.split(" ")[0], f"{name}, {key}: {v}"))
    live = out["roads"]["live"]
    for key, v in live.items():
        if "UNPARSABLE" in str(v):
            found.append(("not JSON", f"live {key}: {str(v)[:300]}"))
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
    if "roads2" in out:
        w = out["writes2"]
        if any(r != w.get("on the log") for r in w.values()):
            found.append(("writes after a checkpoint", f"the same writes answered otherwise: {w}"))
        ref = out["roads2"].get("writes on the log", {})
        if "open" in ref:
            found.append(("writes2 open", f"writes on the log failed: {ref['open']}"))
        for name, obs in out["roads2"].items():
            if name == "writes on the log" or "open" in ref:
                continue
            if "open" in obs:
                found.append(("open " + name, f"{name} failed: {obs['open']}"))
                continue
            for key, v in ref.items():
                if obs.get(key) != v:
                    found.append((name + " | " + key.split(" ")[0],
                                  f"{name}, {key}:\n    on the log: {str(v)[:300]}\n    here: {str(obs.get(key))[:300]}"))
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
           '"\\u007f"', '"plays chess at the club"', '"chess"', '"Chess\\u0000club"', '"ÉCOLE école"',
           '"chess 😀 go"']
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
    return render_doc(gen_members(rng, budget, fixed))


def gen_members(rng, budget, fixed):
    """An object: the `fixed` members first, then random ones, some repeated, as the texts of
    their names and values, kept apart so that a shrink can drop and simplify them."""
    members = list(fixed)
    for _ in range(rng.randint(0, 5)):
        name = gen_name(rng)
        members.append([name, gen_value(rng, budget) if name != '"_collection"' else gen_collection(rng)])
    if members and rng.random() < 0.2:
        # A repeated name; "_collection" only with a short value, so that the document is
        # never refused for a collection name beyond the limit.
        name = rng.choice(members)[0]
        members.append([name, gen_value(rng, budget) if name != '"_collection"' else gen_collection(rng)])
    return {"members": members, "spaced": rng.random() < 0.3, "pad": ["", ""]}


def render_doc(doc):
    sep = " \n\t" if doc["spaced"] else ""
    body = ("," + sep).join(f"{n}{sep}:{sep}{v}" for n, v in doc["members"])
    return doc["pad"][0] + "{" + sep + body + sep + "}" + doc["pad"][1]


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
        return rng.choice(["noslash", "/lead", "trail/", "a//b", "ü/ü", "", "/", "c/missing",
                           "c/" + "s" * rng.choice([300, 65535, 70000])])
    return f"{head}/{rng.randint(0, 99)}"


def gen_geometry(rng):
    coord = lambda: rng.choice(["0", "-0", "-0.0", "180", "-180", "90", "-90", "91", "1000",  # noqa: E731
                                "1e308", "-1e-400", "10.75", "59.91", "123456789012345678901234567890"])
    point = lambda: f"[{coord()},{ws(rng)}{coord()}]"  # noqa: E731
    r = rng.random()
    if r < 0.5:
        return '{"type":"Point","coordinates":' + point() + "}"
    if r < 0.7:
        ring = [point() for _ in range(rng.randint(0, 4))]
        return '{"type":"Polygon","coordinates":[[' + ",".join(ring + ring[:1]) + "]]}"
    if r < 0.85:
        return '{"type":"LineString","coordinates":[' + ",".join(point() for _ in range(rng.randint(0, 3))) + "]}"
    return rng.choice(['{"type":"Point"}', '{"type":"Point","coordinates":[]}', '{"type":"Point","coordinates":[1]}',
                       '{"type":"Point","coordinates":[1,2,3]}', '{"type":"Nope","coordinates":[1,2]}',
                       '{"type":"Point","coordinates":["1","2"]}', '{"type":"Point","coordinates":[1,2],"type":"Point"}'])


def gen_doc(rng, slug):
    coll = gen_collection(rng)
    fixed = [['"_collection"', coll]]
    if rng.random() < 0.15:
        fixed.append([rng.choice(['"_key"', '"_id"', '"_created_unix"', '"_updated_unix"']),
                      gen_value(rng, 0)])
    if rng.random() < 0.2:
        fixed.append([rng.choice(['"geometry"', '"loc"']), gen_geometry(rng)])
    if rng.random() < 0.05:
        fixed = []
    doc = gen_members(rng, MAX_DEPTH - 1, fixed)
    if rng.random() < 0.2:
        doc["pad"] = [ws(rng), ws(rng)]
    return doc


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


def gen_ops(rng, slugs, count):
    """`count` random writes; the slugs they write are added to `slugs`."""
    ops = []
    for _ in range(count):
        r = rng.random()
        if r < 0.3:
            slug = gen_slug(rng)
            doc = gen_doc(rng, slug)
            ops.append({"road": "put", "slug": slug, "doc": doc, "text": render_doc(doc), "must_accept": True})
            slugs.append(slug)
        elif r < 0.42:
            docs = []
            for _ in range(rng.randint(1, 4)):
                slug = gen_slug(rng)
                docs.append([slug, gen_doc(rng, slug)])
                slugs.append(slug)
            ops.append({"road": "put_many", "docs": docs, "pairs": [[s, render_doc(d)] for s, d in docs],
                        "must_accept": True})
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
            etype = rng.choice(["t", "knows", "é", "a b", "", "t\x00", "x" * rng.choice([10, 65535])])
            meta = gen_members(rng, MAX_DEPTH - 1, [])
            ops.append({"road": "link_meta", "from": a, "to": b, "type": etype, "doc": meta,
                        "text": render_doc(meta), "must_accept": True})
        elif r < 0.75 and slugs:
            ops.append({"road": "link", "from": rng.choice(slugs), "to": rng.choice(slugs + ["c/never"]),
                        "type": rng.choice(["t", "", "é", "t\x00"]), "must_accept": True})
        elif r < 0.78 and slugs:
            a, b = rng.choice(slugs), rng.choice(slugs)
            q = lambda s: "'" + s.replace("'", "''") + "'"  # noqa: E731
            if rng.random() < 0.5:
                sql = f"INSERT ({q(a)})-[:t {{w: {sql_literal(rng)}, n: {sql_literal(rng)}}}]->({q(b)})"
                ops.append({"road": "sql", "sql": sql, "params": None})
            else:
                sql = f"INSERT ({q(a)})-[:t {{w: $1}}]->({q(b)})"
                ops.append({"road": "sql", "sql": sql, "params": [py_param(rng)]})
        elif r < 0.81 and slugs:
            k = rng.random()
            a, b = rng.choice(slugs), rng.choice(slugs)
            if k < 0.3:
                ops.append({"road": "remove", "slug": a})
            elif k < 0.6:
                meta = gen_members(rng, MAX_DEPTH - 1, [])
                ops.append({"road": "update_edge", "from": a, "to": b, "type": "t",
                            "props": rng.choice(["{}", '{"w":1}', '{"w":-0}']), "doc": meta, "text": render_doc(meta)})
            elif k < 0.75:
                ops.append({"road": "unlink_where", "from": a, "to": b, "type": "t",
                            "text": rng.choice(["{}", '{"w":1}', '{"w":-0.0}', '{"w":"\\u0000"}', '{"w":null}'])})
            else:
                q = lambda s: "'" + s.replace("'", "''") + "'"  # noqa: E731
                ops.append({"road": "sql", "sql": f"UPDATE ({q(a)})-[:t]->({q(b)}) SET w = $1", "params": [py_param(rng)]})
        elif r < 0.87 and slugs:
            ops.append({"road": "put_vector", "slug": rng.choice(slugs),
                        "field": rng.choice(["emb", "emb", "v2", ".", "..", "a/b", "~2e", "é", " ", "x" * 200]),
                        "data": gen_vector(rng)})
        elif r < 0.91:
            table, other = rng.sample(["c", "c2", "odd"], 2)
            ops.append({"road": "sql", "params": None, "sql": rng.choice([
                f"CREATE TABLE {table} (m0 TEXT, size INTEGER)",
                f"ALTER TABLE {table} RENAME TO {other}",
                f"ALTER TABLE {table} ADD COLUMN m2 TEXT",
                f"ALTER TABLE {table} DROP COLUMN m1",
                f"ALTER TABLE {table} RENAME COLUMN m0 TO m9",
                f"DELETE FROM {table} WHERE m0 IS NOT NULL",
                f"DROP TABLE {table}"])})
        elif r < 0.95:
            ops.append({"road": "begin"})
        else:
            ops.append({"road": "begin_bulk"})
        if ops[-1]["road"] in ("begin", "begin_bulk"):
            continue
        if rng.random() < 0.15:
            ops.append({"road": rng.choice(["commit", "end_bulk"])})
    return ops


def gen_case(rng):
    slugs = []
    ops = gen_ops(rng, slugs, rng.randint(1, 10))
    ops2 = gen_ops(rng, slugs, rng.randint(1, 6)) if rng.random() < 0.4 else []
    indexes = []
    for table in ("c", "c2", "odd"):
        for kind, field in (("btree", "m0"), ("hash", "m1"), ("btree", "size"), ("gin", "note"),
                            ("bm25", "note"), ("search", "note"), ("btree", "_key")):
            if rng.random() < 0.15:
                indexes.append(f"CREATE INDEX ON {table} USING {kind} ({field})")
    return {"wal_format": rng.choice([None, None, "json", "binary"]), "indexes": indexes, "ops": ops,
            "ops2": ops2}


# ---------------------------------------------------------------------------------------------


def short(value):
    """repr() of a value, with every long run of one short unit inside a string written as
    'unit' * n, so that a reproduction with 70000-byte texts stays readable."""
    if isinstance(value, (list, tuple)):
        inner = ", ".join(short(v) for v in value)
        return "(" + inner + ("," if len(value) == 1 else "") + ")" if isinstance(value, tuple) else "[" + inner + "]"
    if not isinstance(value, str) or len(value) < 80:
        return repr(value)
    parts, i, plain = [], 0, ""
    while i < len(value):
        for unit in range(1, 7):
            u = value[i:i + unit]
            n = 1
            while value.startswith(u, i + n * unit):
                n += 1
            if n * unit >= 40 and n >= 8:
                if plain:
                    parts.append(repr(plain))
                    plain = ""
                parts.append(f"{u!r} * {n}")
                i += n * unit
                break
        else:
            plain += value[i]
            i += 1
    if plain:
        parts.append(repr(plain))
    return " + ".join(parts)


def reproduction(case):
    lines = ["db = DB(path)"]
    if case["wal_format"]:
        lines.append(f"db.execute('SET WAL_FORMAT = {case['wal_format']}')")
    lines += [f"db.execute({sql!r})" for sql in case.get("indexes", [])]
    steps = list(case["ops"])
    if case.get("ops2"):
        steps += [{"road": "note", "text": "db.close(); DB(path).compact(); db = DB(path)  # then, or on the log alone:"}]
        steps += case["ops2"]
    for op in steps:
        road = op["road"]
        if road == "put":
            lines.append(f"db.put({short(op['slug'])}, {short(op['text'])})")
        elif road == "put_many":
            lines.append(f"db.put_many({short([tuple(p) for p in op['pairs']])})")
        elif road == "sql":
            lines.append(f"db.execute({short(op['sql'])}, {short(op['params'])})")
        elif road == "link_meta":
            lines.append(f"db.link_meta({short(op['from'])}, {short(op['to'])}, {short(op['type'])}, {short(op['text'])})")
        elif road == "remove":
            lines.append(f"db.remove({short(op['slug'])})")
        elif road == "update_edge":
            lines.append(f"db.update_edge({short(op['from'])}, {short(op['to'])}, {short(op['type'])}, "
                         f"{short(op['props'])}, {short(op['text'])})")
        elif road == "unlink_where":
            lines.append(f"db.unlink_where({short(op['from'])}, {short(op['to'])}, {short(op['type'])}, {short(op['text'])})")
        elif road == "link":
            lines.append(f"db.link({short(op['from'])}, {short(op['to'])}, {short(op['type'])})")
        elif road == "put_vector":
            lines.append(f"db.put_vector({short(op['slug'])}, {short(op['field'])}, {short(op['data'])})")
        elif road == "note":
            lines.append(op["text"])
        elif road in ("begin", "commit"):
            lines.append(f"db.execute({road.upper()!r})")
        else:
            lines.append(f"db.{road}()")
    text = "\n".join(lines)
    return text if len(text) < 6000 else text[:3000] + "\n...\n" + text[-2500:]


SIMPLER_VALUES = ["1", '"x"', "null"]


def shrink(case, kind, tmp_path):
    """A smaller case that fails the same way: operations dropped, then indexes, then the
    members of each document and metadata text dropped, then their values simplified."""
    runs = [0]

    def fails(c):
        if runs[0] >= SHRINK_RUNS:
            return False
        runs[0] += 1
        out, crash = run_case(c, tmp_path, "shrink")
        if crash is not None:
            return kind == "crash"
        return any(k == kind for k, _ in problems(c, out))

    if case.get("ops2"):
        case = dict(case, ops2=drop_while_failing_or_empty(case["ops2"], lambda ops: fails(dict(case, ops2=ops))))
    case = dict(case, ops=drop_chunks_while_failing(case["ops"], lambda ops: fails(dict(case, ops=ops))))
    if case.get("indexes"):
        case = dict(case, indexes=drop_while_failing_or_empty(case["indexes"], lambda ix: fails(dict(case, indexes=ix))))

    # Every document of the case, as (operation index, place in a put_many or None).
    places = []
    for i, op in enumerate(case["ops"]):
        if op["road"] in ("put", "link_meta", "update_edge"):
            places.append((i, None))
        elif op["road"] == "put_many":
            places += [(i, j) for j in range(len(op["docs"]))]

    def with_doc(c, place, doc):
        i, j = place
        ops = list(c["ops"])
        op = dict(ops[i])
        if j is None:
            op["doc"], op["text"] = doc, render_doc(doc)
        else:
            op["docs"] = [list(p) for p in op["docs"]]
            op["docs"][j][1] = doc
            op["pairs"] = [[s, render_doc(d)] for s, d in op["docs"]]
        ops[i] = op
        return dict(c, ops=ops)

    def doc_at(c, place):
        i, j = place
        op = c["ops"][i]
        return op["doc"] if j is None else op["docs"][j][1]

    for place in places:
        doc = doc_at(case, place)
        members = drop_while_failing_or_empty(
            doc["members"], lambda ms: fails(with_doc(case, place, dict(doc, members=ms))))
        case = with_doc(case, place, dict(doc, members=members))
        for m in range(len(members)):
            for simpler in SIMPLER_VALUES:
                doc = doc_at(case, place)
                ms = [list(x) for x in doc["members"]]
                if len(ms[m][1]) <= len(simpler):
                    break
                ms[m][1] = simpler
                trial = with_doc(case, place, dict(doc, members=ms))
                if fails(trial):
                    case = trial
                    break
    return case


def drop_while_failing_or_empty(items, fails):
    """drop_chunks_while_failing, then the empty list when that fails too."""
    if items and fails([]):
        return []
    return drop_chunks_while_failing(items, fails)


def test_odd_documents_read_back_alike_on_every_road(tmp_path):
    rng = random.Random(SEED)
    done = checked = 0
    for _ in rounds(ROUNDS_ODDDOC, "QV_ODDDOC_SECONDS"):
        case = gen_case(rng)
        done += 1
        out, crash = run_case(case, tmp_path, "round")
        if crash is not None:
            small = shrink(case, "crash", tmp_path)
            pytest.fail(f"seed {SEED}, round {done}: {crash}\nreproduction:\n{reproduction(small)}")
        found = problems(case, out)
        if found:
            kind = found[0][0]
            small = shrink(case, kind, tmp_path)
            out2, _ = run_case(small, tmp_path, "final")
            again = problems(small, out2) if out2 else found
            detail = "\n".join(t for k, t in again if k == kind)[:4000] or found[0][1]
            pytest.fail(f"seed {SEED}, round {done}: {kind}\n{detail}\nreproduction:\n{reproduction(small)}")
        live = out["roads"]["live"]
        checked += sum(1 for v in live.values() if not (isinstance(v, str) and v.startswith("ERR")))
    # Floors, not targets: a round reads about a hundred answers.
    assert done > 0 and checked > 30 * done, (done, checked)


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


# Texts a put refuses: past the nesting limit, lone surrogate escapes, numbers out of range or
# of no JSON form, raw control characters, bad escapes, trailing text, not an object, and a
# collection name past the limit.
REFUSED = [
    '{"a":' + "[" * MAX_DEPTH + "1" + "]" * MAX_DEPTH + "}",
    '{"a":' + "{\"b\":" * MAX_DEPTH + "1" + "}" * MAX_DEPTH + "}",
    '{"a":"\\ud800"}', '{"a":"\\udc00"}', '{"a":"\\ud800\\u0041"}', '{"\\udfff":1}',
    '{"a":1E400}', '{"a":-1e309}', '{"a":01}', '{"a":-01}', '{"a":1.}', '{"a":.5}', '{"a":+1}',
    '{"a":0x10}', '{"a":NaN}', '{"a":Infinity}', '{"a":-}',
    '{"a":"\x01"}', '{"a":"\\x41"}', '{"a":"\\u00g1"}',
    '{"a":1,}', '{"a":1} x', '{"a":1}{}', "", "   ", "[1]", "5", '"s"', "null",
    '{"_collection":"' + "L" * (MAX_NAME + 1) + '"}',
]
# A meta text need not be an object, nor hold a collection: only the malformed ones apply.
REFUSED_META = [t for t in REFUSED if t.strip() not in ("[1]", "5", '"s"', "null") and "_collection" not in t]


def test_a_refused_document_is_refused_alike_on_every_write_road_and_leaves_nothing(tmp_path):
    good = '{"_collection":"c","n":1}'
    with DB(str(tmp_path)) as db:
        for i, text in enumerate(REFUSED):
            slug = f"c/r{i}"
            errors = {}

            def attempt(road, write):
                try:
                    write()
                except OSError as e:
                    errors[road] = str(e)
                assert not db.contains(slug), (road, text[:80])

            attempt("put", lambda: db.put(slug, text))
            attempt("put_many", lambda: db.put_many([(slug, text)]))
            attempt("put_many after a good pair", lambda: db.put_many([(f"c/g{i}", good), (slug, text)]))
            db.begin_bulk()
            attempt("put in a bulk window", lambda: db.put(slug, text))
            attempt("put_many in a bulk window", lambda: db.put_many([(slug, text)]))
            db.end_bulk()
            db.execute("BEGIN")
            attempt("put in a transaction", lambda: db.put(slug, text))
            db.execute("COMMIT")
            assert len(errors) == 6, (text[:80], errors)
            assert len(set(errors.values())) == 1, (text[:80], errors)
            # The pair before the refused one stays, as put_many promises.
            assert db.get(f"c/g{i}") is not None
        for i, text in enumerate(REFUSED_META):
            with pytest.raises(OSError):
                db.link_meta("c/g0", "c/g1", f"m{i}", text)
        live_slugs = sorted(db.all_slugs())
        live_edges = db.edge_count()
    assert live_slugs == sorted(f"c/g{i}" for i in range(len(REFUSED)))
    assert live_edges == 0
    with DB(str(tmp_path)) as db:
        assert sorted(db.all_slugs()) == live_slugs and db.edge_count() == 0
        db.compact()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(str(tmp_path)) as db:
            assert sorted(db.all_slugs()) == live_slugs and db.edge_count() == 0
    with DB(str(tmp_path)) as db:
        db.put("c/after", good)
        assert db.get("c/after") is not None


@pytest.mark.parametrize("wal_format", ["binary", "json"])
def test_the_deepest_accepted_document_reads_back_on_every_road(tmp_path, wal_format):
    deepest = '{"_collection":"c","a":' + "[" * (MAX_DEPTH - 1) + "1" + "]" * (MAX_DEPTH - 1) + "}"
    meta = '{"w":' + '{"d":' * (MAX_DEPTH - 1) + "1" + "}" * (MAX_DEPTH - 1) + "}"
    with DB(str(tmp_path)) as db:
        db.execute(f"SET WAL_FORMAT = {wal_format}")
        db.put("c/put", deepest)
        db.put_many([("c/many", deepest), ("c/other", '{"_collection":"c"}')])
        db.begin_bulk()
        db.put("c/bulk", deepest)
        db.end_bulk()
        db.link_meta("c/put", "c/many", "t", meta)

        def answers(d):
            docs = {s: json.loads(d.get(s)) for s in ("c/put", "c/many", "c/bulk")}
            return (docs, sorted(h.slug for h in d.query("SELECT * FROM c")),
                    [json.loads(e.meta_json) for e in d.edges_from("c/put")])
        live = answers(db)
    assert live[1] == ["c/bulk", "c/many", "c/other", "c/put"] and len(live[2]) == 1
    roads = [("replay", DB), ("read-only", DB.open_read_only), ("paged", DB.open_paged), ("compact", None),
             ("checkpoint", DB), ("read-only after a checkpoint", DB.open_read_only),
             ("paged after a checkpoint", DB.open_paged)]
    for name, opener in roads:
        if opener is None:
            with DB(str(tmp_path)) as db:
                db.compact()
            continue
        with opener(str(tmp_path)) as db:
            assert answers(db) == live, name


@pytest.mark.parametrize("ends", ["neither put", "source put"])
def test_deep_metadata_of_an_edge_without_documents_survives_a_checkpoint(tmp_path, ends):
    # Linking checks no document, so the edge is legal; a checkpoint keeps it by slug in the
    # snapshot, and its metadata must read back there as deep as link_meta accepted it.
    meta = '{"w":' + "[" * (MAX_DEPTH - 1) + "1" + "]" * (MAX_DEPTH - 1) + "}"
    with DB(str(tmp_path)) as db:
        if ends == "source put":
            db.put("c/a", '{"_collection":"c"}')
        db.link_meta("c/a", "c/b", "t", meta)
        db.link_meta("c/a", "c/c", "t", '{"w":1}')
        live = sorted((e.to_slug, e.meta_json) for e in db.edges_from("c/a"))
        db.compact()
    assert len(live) == 2
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(str(tmp_path)) as db:
            assert sorted((e.to_slug, e.meta_json) for e in db.edges_from("c/a")) == live
    with DB(str(tmp_path)) as db:
        db.put("c/after", '{"_collection":"c"}')
        db.compact()
    with DB(str(tmp_path)) as db:
        assert db.contains("c/after") and db.edge_count() == 2


@pytest.mark.parametrize("move", ["put", "put_many", "insert", "insert in a failed commit"])
def test_a_paged_open_that_empties_a_collection_lists_what_the_next_open_does(tmp_path, move):
    # The members of "c" are in the checkpoint's files; moving both out of it on a paged open
    # must drop it from SHOW TABLES there as well as on the next open.
    with DB(str(tmp_path)) as db:
        db.put("d/a", '{"_collection":"c"}')
        db.put("d/b", '{"_collection":"c"}')
        db.compact()
    with DB.open_paged(str(tmp_path)) as db:
        if move == "put":
            db.put("d/a", '{"_collection":"d"}')
            db.put("d/b", '{"_collection":""}')
        elif move == "put_many":
            db.put_many([("d/a", '{"_collection":"d"}'), ("d/b", '{"_collection":"d"}')])
        elif move == "insert":
            db.execute("INSERT INTO d (_key) VALUES ('a'), ('b')")
        else:
            db.execute("BEGIN")
            db.execute("INSERT INTO d (_key) VALUES ('a'), ('b')")
            db.execute("DROP TABLE no_such_table")
            with pytest.raises(OSError):
                db.execute("COMMIT")
        live = _tables(db)
    assert ("c", 0) not in live, live
    if move == "insert in a failed commit":
        assert live == [("c", 2)]
    for road, tables in _every_road(tmp_path).items():
        assert tables == live, road


@pytest.mark.parametrize("commit", ["alone", "committed", "failed commit"])
def test_renaming_a_table_on_a_paged_open_lists_what_the_next_open_does(tmp_path, commit):
    with DB(str(tmp_path)) as db:
        db.execute("CREATE TABLE c (n INTEGER)")
        db.execute("INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2)")
        db.compact()
    with DB.open_paged(str(tmp_path)) as db:
        before = _tables(db)
        if commit != "alone":
            db.execute("BEGIN")
        db.execute("ALTER TABLE c RENAME TO d")
        if commit == "committed":
            db.execute("COMMIT")
        elif commit == "failed commit":
            db.execute("DROP TABLE no_such_table")
            with pytest.raises(OSError):
                db.execute("COMMIT")
        live = _tables(db)
    assert live == (before if commit == "failed commit" else [("d", 2)])
    for road, tables in _every_road(tmp_path).items():
        assert tables == live, road
