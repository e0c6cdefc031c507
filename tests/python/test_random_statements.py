"""Random statement sequences against two databases that differ only in their indexes.

One durable database receives every statement plus random CREATE INDEX and DROP INDEX of
each kind, COMPACT and reopens; an in-memory twin receives the same data statements and
transactions (some of whose COMMITs fail) and no index at all. After every step both must
hold the same documents and vectors and give the same answers, and BM25 answers must match
a brute-force reading of the twin's documents. Seeded, a fixed count of
sequences (QV_STATEMENT_FUZZ_SECONDS=<n> soaks n seconds); a failing sequence is shrunk and printed as a
reproduction.

Failing alike is not agreeing: every statement, index statement and COMMIT must succeed
unless its error is one of REFUSALS, and those may end only a small share of them. Shown to
fail by making every UPDATE raise in the engine: the first sequence with an UPDATE failed
(before, "230 random statement sequences agreed")."""
import json
import os
import random
import re
import shutil

from quorvel import DB
from case_rounds import rounds

WORDS = ["amber", "birch", "cedar", "dune", "ember", "fjord", "glade", "heath"]
KEYS = [f"k{i}" for i in range(14)]
TIME_KEYS = ("_created_unix", "_updated_unix")
STATEMENT_SEQUENCES = 250
VIEW_SEQUENCES = 90
INDEXES = ["btree (n)", "hash (s)", "gin (body)", "gist (body)", "bm25 (body)",
           "search (body)", "hnsw (emb)", "spatial (loc)", "btree (s)"]


# ---- generation ----

def text(rng):
    return " ".join(rng.sample(WORDS, rng.randint(1, 3)))


def row(rng, key):
    cols = {"_key": f"'{key}'", "n": str(rng.randint(0, 9)), "s": f"'{rng.choice('abc')}'",
            "body": f"'{text(rng)}'"}
    if rng.random() < 0.5:
        cols["emb"] = f"[{rng.randint(0, 3)}, {rng.randint(0, 3)}]"
    if rng.random() < 0.3:
        cols["loc"] = f"[{rng.randint(0, 5)}, {rng.randint(0, 5)}]"
    return cols


def insert(rng):
    keys = rng.sample(KEYS, rng.choice([1, 1, 2, 3]))
    # One column list for the statement: the rows' columns differ only in what they hold.
    rows = [row(rng, k) for k in keys]
    names = sorted(set().union(*rows), key=["_key", "n", "s", "body", "emb", "loc"].index)
    values = ", ".join("(" + ", ".join(r.get(c, "NULL") for c in names) + ")" for r in rows)
    return f"INSERT INTO t ({', '.join(names)}) VALUES {values}"


def where(rng):
    return rng.choice([
        f"n >= {rng.randint(0, 9)}", f"n = {rng.randint(0, 9)}", f"s = '{rng.choice('abc')}'",
        f"_key = '{rng.choice(KEYS)}'", f"body LIKE '%{rng.choice(WORDS)[:3]}%'",
        f"body ILIKE '%{rng.choice(WORDS)[1:4].upper()}%'",
    ])


def data_statement(rng, extra):
    kind = rng.random()
    if kind < 0.4:
        return insert(rng)
    if kind < 0.65:
        sets = rng.choice([f"n = {rng.randint(0, 9)}", f"body = '{text(rng)}'",
                           f"s = '{rng.choice('abc')}', n = {rng.randint(0, 9)}",
                           f"emb = [{rng.randint(0, 3)}, 1]"])
        return f"UPDATE t SET {sets} WHERE {where(rng)}"
    if kind < 0.8:
        return f"DELETE FROM t WHERE {where(rng)}"
    if kind < 0.9 or not extra:
        name = f"x{rng.randint(0, 3)}"
        extra.add(name)
        return f"ALTER TABLE t ADD COLUMN {name} TEXT"
    name = rng.choice(sorted(extra))
    extra.discard(name)
    return f"ALTER TABLE t DROP COLUMN IF EXISTS {name}"


def index_statement(rng):
    verb = rng.choice(["CREATE INDEX", "CREATE INDEX", "DROP INDEX IF EXISTS", "REINDEX"])
    return f"{verb} ON t USING {rng.choice(INDEXES)}"


def generate(rng, steps):
    ops, extra = [], set()
    for _ in range(steps):
        kind = rng.random()
        if kind < 0.45:
            ops.append(("both", data_statement(rng, extra)))
        elif kind < 0.65:
            ops.append(("indexed", index_statement(rng)))
        elif kind < 0.85:
            body = []
            for _ in range(rng.randint(1, 4)):
                if rng.random() < 0.25:
                    body.append(("indexed", index_statement(rng)))
                else:
                    body.append(("both", data_statement(rng, extra)))
            ops.append(("txn", body, rng.choice(["commit", "commit", "fail", "rollback"])))
        elif kind < 0.93:
            ops.append(("compact",))
        else:
            ops.append(("reopen",))
    return ops


# ---- running ----

# The errors a generated statement or COMMIT may rightly end in, with why.
REFUSALS = [
    # The generator adds the columns x0..x3 at random, so now and then one the table has.
    (re.compile(r"^invalid value: column 'x\d' already exists in 't'$"),
     "ADD COLUMN of a column the table has"),
]
# The COMMIT of a transaction made to fail: its DROP TABLE names no table.
MADE_TO_FAIL = "invalid value: table 'no_such_table' does not exist"
# More refusals than this share of the statements and COMMITs means the sequences test
# refusals, not writes: about 2% end in one today.
MAX_REFUSED_SHARE = 0.06


def refused(outcome):
    return outcome[0] == "error" and any(rx.match(outcome[1]) for rx, _ in REFUSALS)


def unlisted(sql, outcome):
    """A text naming an error that is not a listed refusal; None otherwise."""
    if outcome[0] == "error" and not refused(outcome):
        return f"{sql} raised {outcome[1]!r}, which no listed refusal explains"
    return None

class Twins:
    def __init__(self, path):
        self.path = path
        shutil.rmtree(path, ignore_errors=True)
        self.plain = DB()
        self.indexed = DB(path)
        for db in (self.plain, self.indexed):
            db.execute("CREATE TABLE t (n INTEGER, s TEXT, body TEXT, emb VECTOR, loc GEO)")

    def close(self):
        self.plain.close()
        self.indexed.close()


def attempt(db, sql):
    try:
        return ("ok", db.execute(sql))
    except OSError as e:
        return ("error", str(e))


def step(twins, op, tally):
    """Runs one op; returns a text describing a difference in outcome or an unlisted
    error, or None. Counts the statements and COMMITs run, and those refused, in tally."""
    kind = op[0]
    if kind == "both":
        a, b = attempt(twins.plain, op[1]), attempt(twins.indexed, op[1])
        tally["run"] += 1
        tally["refused"] += refused(a)
        if a != b:
            return f"outcomes differ: plain {a}, indexed {b}"
        return unlisted(op[1], a)
    if kind == "indexed":
        outcome = attempt(twins.indexed, op[1])
        tally["run"] += 1
        tally["refused"] += refused(outcome)
        return unlisted(op[1], outcome)
    if kind == "compact":
        twins.indexed.compact()
        return None
    if kind == "reopen":
        twins.indexed.close()
        twins.indexed = DB(twins.path)
        return None
    body, end = op[1], op[2]
    for db in (twins.plain, twins.indexed):
        db.execute("BEGIN")
    for inner in body:
        if inner[0] == "both":
            twins.plain.execute(inner[1])
        twins.indexed.execute(inner[1])
    if end == "rollback":
        for db in (twins.plain, twins.indexed):
            db.execute("ROLLBACK")
        return None
    if end == "fail":
        for db in (twins.plain, twins.indexed):
            db.execute("DROP TABLE no_such_table")
    a, b = attempt(twins.plain, "COMMIT"), attempt(twins.indexed, "COMMIT")
    # What a COMMIT answers counts the index statements the indexed twin ran too.
    if a[0] != b[0] or (a[0] == "error" and a != b):
        return f"COMMIT outcomes differ: plain {a}, indexed {b}"
    if end == "fail":
        # Made to fail; a listed refusal of an earlier statement may end it first.
        if a[0] != "error" or (a[1] != MADE_TO_FAIL and not refused(a)):
            return f"COMMIT of a transaction made to fail gave {a}"
        return None
    tally["run"] += 1
    tally["refused"] += refused(a)
    return unlisted("COMMIT", a)


def documents(db):
    out = {}
    for slug in db.all_slugs():
        doc = json.loads(db.get(slug))
        for k in TIME_KEYS:
            doc.pop(k, None)
        out[slug] = (doc, db.get_vector(slug, "emb"))
    return out


QUERIES = [
    "SELECT * FROM t WHERE n >= 5", "SELECT * FROM t WHERE n = 3", "SELECT * FROM t WHERE s = 'a'",
    "SELECT * FROM t WHERE s = 'b' AND n < 6", "SELECT * FROM t WHERE body LIKE '%ced%'",
    "SELECT * FROM t WHERE body ILIKE '%EMB%'", "SELECT * FROM t WHERE body LIKE 'gla%'",
    "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1.0, 1.0], 100)",
    "SELECT * FROM t WHERE ST_DWITHIN(loc, POINT(2 2), 300000)",
]


def answers(db):
    out = [sorted(h.slug for h in db.query(q)) for q in QUERIES]
    out.append([json.loads(h.payload)["n"] for h in db.query(
        "SELECT n FROM t ORDER BY n DESC LIMIT 4")])
    return out


def bm25_reference(docs, word):
    return sorted(s for s, (d, _) in docs.items()
                  if isinstance(d.get("body"), str) and word in d["body"].split())


def compare(twins, tally):
    plain_docs = documents(twins.plain)
    got = documents(twins.indexed)
    if got != plain_docs:
        return f"documents differ:\n  plain   {plain_docs}\n  indexed {got}"
    a, b = answers(twins.plain), answers(twins.indexed)
    if a != b:
        return "answers differ:\n" + "\n".join(
            f"  {q}\n    plain {x}\n    indexed {y}" for q, x, y in zip(QUERIES + ["ORDER BY"], a, b)
            if x != y)
    # BM25 answers only while the index exists; then they are the documents holding the word.
    for word in ("cedar", "amber"):
        ranked = [s for s, _ in twins.indexed.bm25_search("body", word, 100)]
        if ranked and sorted(ranked) != bm25_reference(plain_docs, word):
            return f"bm25 {word}: {sorted(ranked)} != {bm25_reference(plain_docs, word)}"
        rows = sorted(h.slug for h in twins.indexed.query(
            f"SELECT * FROM t WHERE BM25(body, '{word}') > 0"))
        if rows and rows != bm25_reference(plain_docs, word):
            return f"BM25 rows {word}: {rows} != {bm25_reference(plain_docs, word)}"
        # An empty answer is skipped above (no index, or no document with the word), so the
        # run must show that the comparisons happen: counted, and held to a floor at the end.
        tally["bm25 ranked"] += bool(ranked)
        tally["BM25 rows"] += bool(rows)
    return None


def run(ops, path, tally=None):
    """The index of the first failing op and what failed, or None."""
    tally = {"run": 0, "refused": 0, "bm25 ranked": 0, "BM25 rows": 0} if tally is None else tally
    twins = Twins(path)
    try:
        for i, op in enumerate(ops):
            problem = step(twins, op, tally) or compare(twins, tally)
            if problem:
                return i, problem
        return None
    except Exception as e:  # noqa: BLE001 - an engine error is a finding too
        return len(ops), f"{type(e).__name__}: {e}"
    finally:
        twins.close()


def shrink(ops, path):
    """A shorter sequence that still fails: chunks, then single ops, then txn bodies."""
    failure = run(ops, path)
    ops = ops[:failure[0] + 1]
    chunk = max(1, len(ops) // 2)
    while chunk >= 1:
        i, changed = 0, False
        while i < len(ops):
            trial = ops[:i] + ops[i + chunk:]
            if trial and run(trial, path):
                ops, changed = trial, True
            else:
                i += chunk
        if not changed:
            chunk //= 2
    for i, op in enumerate(ops):
        if op[0] != "txn":
            continue
        body = list(op[1])
        j = 0
        while j < len(body) and len(body) > 1:
            trial = ops[:i] + [("txn", body[:j] + body[j + 1:], op[2])] + ops[i + 1:]
            if run(trial, path):
                body = body[:j] + body[j + 1:]
                ops = trial
            else:
                j += 1
    return ops, run(ops, path)


def test_random_statements_agree_with_an_unindexed_twin(tmp_path):
    seed, sequences = 20261214, 0
    tally = {"run": 0, "refused": 0, "bm25 ranked": 0, "BM25 rows": 0}
    for _ in rounds(STATEMENT_SEQUENCES, "QV_STATEMENT_FUZZ_SECONDS"):
        rng = random.Random(seed)
        ops = generate(rng, 30)
        path = str(tmp_path / "db")
        if run(ops, path, tally):
            small, failure = shrink(ops, path)
            lines = "\n".join(f"    {op!r}," for op in small)
            raise AssertionError(
                f"seed {seed}: after op {failure[0]}: {failure[1]}\nreproduction (ops for run()):\n"
                f"[\n{lines}\n]")
        seed += 1
        sequences += 1
    assert tally["refused"] <= MAX_REFUSED_SHARE * tally["run"], tally
    # Floors, not targets: five seconds of sequences compare about 950 answers of each road.
    assert tally["bm25 ranked"] >= 50 and tally["BM25 rows"] >= 50, tally
    print(f"\n{sequences} random statement sequences agreed; {tally['refused']} of "
          f"{tally['run']} statements and COMMITs ended in a listed refusal")


# ---- views against sqlite3 ----
#
# Random sequences of writes to one source table, renames of it and of its columns, DROP
# COLUMN (also of a column a generated column reads), CREATE (with AUTOINDEX too), REFRESH
# and DROP of materialized views over it (some of them MATCH-headed), and SQL writes and
# ALTER TABLE into a view's name (refused by both), run on a durable database (with
# checkpoints and reopens) and on sqlite3. sqlite3 holds each view as a view over the source (which follows the renames) and
# a table copied from it at CREATE and REFRESH, as a materialized view's rows are. After
# every step the source rows and every view's rows must be the same on both. The ops name
# what they act on (the view's number, the column's role), not the current names, so that a
# shrunk sequence stays meaningful. Seeded (QV_VIEW_FUZZ_SEED), a fixed count
# of sequences (QV_VIEW_FUZZ_SECONDS=<n> soaks n seconds). Shown to fail on a build without the rewrite of a view's
# query at a rename: the REFRESH of a grouped view after RENAME COLUMN of its grouping column
# was refused for want of an id, where sqlite3 refreshed it.

import sqlite3

from shrinking import drop_chunks_while_failing, drop_while_failing

VIEW_KEYS = [f"k{i}" for i in range(8)]
VIEW_WORDS = ["amber", "birch", "cedar"]
# The views' queries, over the current names of the table ({src}) and its columns: ours and
# sqlite3's where they differ (a MATCH from the table's documents is sqlite3's plain select).
VIEW_QUERIES = [
    "SELECT _key, {a}, {g} FROM {src} WHERE {a} >= {p}",
    "SELECT {g} AS id, SUM({a}) AS s, COUNT(*) AS n FROM {src} GROUP BY {g}",
    "SELECT _key, lbl FROM {src} WHERE {g} = '{w}'",
    "SELECT _key, {a} AS amount FROM {src} WHERE {a} < {p} ORDER BY {a}",
    ("SELECT r._key AS id, r.{a} AS amount, r.lbl AS lbl FROM MATCH (r:{src}) "
     "WHERE r.{g} <> '{w}' AND r._collection = '{src}'",
     "SELECT _key AS id, {a} AS amount, lbl FROM {src} WHERE {g} <> '{w}'"),
]
# SQL writes into a view's name: a REFRESH would undo them.
VIEW_WRITES = [
    ("INSERT into", "INSERT INTO {v} (_key, {a}) VALUES ('z', 1)"),
    ("UPDATE", "UPDATE {v} SET {a} = 0"),
    ("DELETE from", "DELETE FROM {v} WHERE _key = 'k1'"),
]


def view_op(rng):
    kind = rng.random()
    v = rng.randrange(3)
    if kind < 0.22:
        rows = [(key, rng.randint(0, 9), rng.choice(VIEW_WORDS))
                for key in rng.sample(VIEW_KEYS, rng.randint(1, 3))]
        return ("insert", rows)
    if kind < 0.32:
        return ("update", rng.randint(0, 9), rng.randint(0, 9), rng.choice(VIEW_WORDS))
    if kind < 0.38:
        return ("delete", rng.randint(0, 9))
    if kind < 0.46:
        return ("rename_table",)
    if kind < 0.56:
        return ("rename_column", rng.choice("ag"))
    if kind < 0.61:
        return ("add_x",)
    if kind < 0.65:
        return ("drop_x",)
    if kind < 0.67:
        return ("drop_g",)  # refused on both: the generated column lbl reads g
    if kind < 0.77:
        return ("create_view", v, rng.randrange(len(VIEW_QUERIES)), rng.randint(0, 9),
                rng.choice(VIEW_WORDS), rng.random() < 0.3)
    if kind < 0.87:
        return ("refresh", v)
    if kind < 0.91:
        return ("drop_view", v, rng.choice(["DROP TABLE", "DROP VIEW", "DROP MATERIALIZED VIEW"]))
    if kind < 0.92:
        return ("table_over_view", v)  # refused: a table never takes a view's name
    if kind < 0.93:
        return ("write_view", v, rng.randrange(len(VIEW_WRITES)))  # refused by both
    if kind < 0.94:
        return ("alter_view", v, rng.choice(["RENAME TO w", "ADD COLUMN x TEXT"]))  # the same
    return (rng.choice(["compact", "reopen"]),)


# Our refusals an op may rightly end in; sqlite3 must refuse it too where it runs.
VIEW_REFUSALS = {
    "drop_g": re.compile(r"^invalid value: cannot drop column 'g2?' of 'src2?': "
                         r"generated column 'lbl' reads it$"),
    "table_over_view": re.compile(r"^invalid value: table name 'v\d' is already a materialized view$"),
    "write_view": re.compile(r"^invalid value: cannot (INSERT into|UPDATE|DELETE from) "
                             r"materialized view 'v\d': REFRESH VIEW replaces its rows$"),
    "alter_view": re.compile(r"^invalid value: cannot ALTER TABLE materialized view 'v\d': "),
    # A view dropped (or never made) is gone: neither REFRESH nor DROP VIEW finds it.
    "refresh": re.compile(r"^invalid value: no materialized view named 'v\d'$"),
    "drop_view": re.compile(r"^invalid value: no materialized view named 'v\d'$"),
}


class ViewRoads:
    """Our database and sqlite3, with the names the sequence has given the table, its
    columns and views so far."""

    def __init__(self, path):
        self.path = path
        shutil.rmtree(path, ignore_errors=True)
        self.ours = DB(path)
        self.lite = sqlite3.connect(":memory:")
        self.src, self.a, self.g, self.x = "src", "a", "g", False
        self.views = {}  # number -> query template and parameters
        self.ours.execute("CREATE TABLE src (a INTEGER, g TEXT, "
                          "lbl TEXT GENERATED AS (UPPER(g)))")
        self.lite.execute("CREATE TABLE src (_key TEXT PRIMARY KEY, a INTEGER, g TEXT, "
                          "lbl TEXT GENERATED ALWAYS AS (UPPER(g)) VIRTUAL)")

    def close(self):
        self.ours.close()
        self.lite.close()

    def both(self, ours_sql, lite_sqls):
        """Our outcome and sqlite3's (None, or its error text)."""
        try:
            got = ("ok", self.ours.execute(ours_sql))
        except OSError as e:
            got = ("error", str(e))
        lite = None
        try:
            with self.lite:
                for sql in lite_sqls:
                    self.lite.execute(sql)
        except sqlite3.Error as e:
            lite = str(e)
        return got, lite

    def copy_view(self, v):
        return [f"DROP TABLE IF EXISTS mv_v{v}", f"CREATE TABLE mv_v{v} AS SELECT * FROM q_v{v}"]

    def apply(self, op):
        """None, or a text naming a disagreement or an unlisted error. Ops that make no sense
        at this point of the sequence (a view not defined, a column not there) are passed
        over; returns "skip" for them."""
        kind = op[0]
        names = {"src": self.src, "a": self.a, "g": self.g}
        if kind == "insert":
            # New keys only: a renamed table's documents keep their slugs, so a key inserted
            # again after a rename would be a second document rather than a replaced row.
            held = {k for (k,) in self.lite.execute(f"SELECT _key FROM {self.src}")}
            rows = [r for r in op[1] if r[0] not in held]
            if not rows:
                return "skip"
            values = ", ".join(f"('{k}', {n}, '{w}')" for k, n, w in rows)
            sql = f"INSERT INTO {self.src} (_key, {self.a}, {self.g}) VALUES {values}"
            got, lite = self.both(sql, [sql])
        elif kind == "update":
            sets = f"{self.a} = {op[1]}" + (f", x = '{op[3]}'" if self.x else "")
            sql = f"UPDATE {self.src} SET {sets} WHERE {self.a} >= {op[2]}"
            got, lite = self.both(sql, [sql])
        elif kind == "delete":
            sql = f"DELETE FROM {self.src} WHERE {self.a} < {op[1]}"
            got, lite = self.both(sql, [sql])
        elif kind == "rename_table":
            new = "src2" if self.src == "src" else "src"
            sql = f"ALTER TABLE {self.src} RENAME TO {new}"
            got, lite = self.both(sql, [sql])
            self.src = new
        elif kind == "rename_column":
            old = getattr(self, op[1])
            new = old + "2" if len(old) == 1 else old[0]
            sql = f"ALTER TABLE {self.src} RENAME COLUMN {old} TO {new}"
            got, lite = self.both(sql, [sql])
            setattr(self, op[1], new)
        elif kind in ("add_x", "drop_x"):
            if self.x == (kind == "add_x"):
                return "skip"
            sql = (f"ALTER TABLE {self.src} ADD COLUMN x TEXT" if kind == "add_x"
                   else f"ALTER TABLE {self.src} DROP COLUMN x")
            got, lite = self.both(sql, [sql])
            self.x = kind == "add_x"
        elif kind == "drop_g":
            sql = f"ALTER TABLE {self.src} DROP COLUMN {self.g}"
            got, lite = self.both(sql, [sql])
        elif kind == "create_view":
            v, q, p, w, autoindex = op[1:]
            ours, lite_query = (VIEW_QUERIES[q] if isinstance(VIEW_QUERIES[q], tuple)
                                else (VIEW_QUERIES[q],) * 2)
            query = ours.format(p=p, w=w, **names)
            auto = " AUTOINDEX" if autoindex else ""
            got, lite = self.both(f"CREATE MATERIALIZED VIEW v{v}{auto} AS {query}",
                                  [f"DROP VIEW IF EXISTS q_v{v}",
                                   f"CREATE VIEW q_v{v} AS {lite_query.format(p=p, w=w, **names)}"]
                                  + self.copy_view(v))
            self.views[v] = query
        elif kind == "refresh":
            # Over a dropped view too: sqlite3 has no query left to copy from, and ours must
            # have kept no definition, through reopens and checkpoints alike.
            v = op[1]
            got, lite = self.both(f"REFRESH VIEW v{v}", self.copy_view(v))
            if got[0] == "ok" and lite is None:
                n = self.lite.execute(f"SELECT COUNT(*) FROM mv_v{v}").fetchone()[0]
                if got[1] != n:
                    return f"REFRESH VIEW v{v} wrote {got[1]} rows, sqlite3 holds {n}"
        elif kind == "drop_view":
            v = op[1]
            if v not in self.views and op[2] == "DROP TABLE":
                return "skip"  # a table that is not there is dropped quietly
            got, lite = self.both(f"{op[2]} v{v}", [f"DROP VIEW q_v{v}", f"DROP TABLE mv_v{v}"])
            self.views.pop(v, None)
        elif kind == "table_over_view":
            v = op[1]
            if v not in self.views:
                # The name of a view dropped (or never made) is free for a table, which is
                # dropped again at once so that the view's number stays the view's.
                try:
                    self.ours.execute(f"CREATE TABLE v{v} (a INTEGER)")
                    self.ours.execute(f"DROP TABLE v{v}")
                except OSError as e:
                    return f"{op}: ours refused a table over a dropped view's name: {e}"
                return None
            got, _ = self.both(f"CREATE TABLE v{v} (a INTEGER)", [])
            lite = "not run: sqlite3 keeps the view's rows in a table of another name"
        elif kind in ("write_view", "alter_view"):
            v = op[1]
            if v not in self.views:
                return "skip"
            # sqlite3's view over the source stands for ours: it takes neither.
            sql = (VIEW_WRITES[op[2]][1] if kind == "write_view" else f"ALTER TABLE {{v}} {op[2]}")
            got, lite = self.both(sql.format(v=f"v{v}", a=self.a),
                                  [sql.format(v=f"q_v{v}", a=self.a)])
        elif kind == "compact":
            self.ours.compact()
            return None
        else:
            self.ours.close()
            self.ours = DB(self.path)
            return None
        listed = VIEW_REFUSALS.get(kind)
        if got[0] == "error":
            if listed is None or not listed.match(got[1]):
                return f"{op}: ours raised {got[1]!r}, which no listed refusal explains"
            if lite is None:
                return f"{op}: ours refused ({got[1]!r}), sqlite3 did not"
            return "refused"
        if lite is not None:
            return f"{op}: sqlite3 refused ({lite!r}), ours did not"
        if kind in ("drop_g", "table_over_view", "write_view", "alter_view"):
            return f"{op}: ours accepted what it must refuse"
        return None

    def rows(self):
        """Ours and sqlite3's: the source's rows and each view's, by key."""
        def ours_rows(name):
            out = {}
            for h in self.ours.query(f"SELECT * FROM {name}"):
                doc = json.loads(h.payload)
                out[h.slug.split("/", 1)[1]] = {k: v for k, v in doc.items()
                                                if not k.startswith("_") and k != "id"
                                                and v is not None}
            return out

        def lite_rows(table):
            try:
                cur = self.lite.execute(f"SELECT * FROM {table}")
            except sqlite3.OperationalError:
                return {}  # a view dropped: no table
            cols = [d[0] for d in cur.description]
            out = {}
            for values in cur.fetchall():
                row = dict(zip(cols, values))
                key = row.get("id", row.get("_key"))
                out[key] = {k: v for k, v in row.items() if k not in ("_key", "id") and v is not None}
            return out

        ours = [ours_rows(self.src)] + [ours_rows(f"v{v}") for v in range(3)]
        lite = [lite_rows(self.src)] + [lite_rows(f"mv_v{v}") for v in range(3)]
        return ours, lite


def run_views(ops, path, tally=None):
    """The index of the first failing op and what failed, or None."""
    tally = {"run": 0, "refused": 0, "refreshed": 0} if tally is None else tally
    roads = ViewRoads(path)
    try:
        for i, op in enumerate(ops):
            outcome = roads.apply(op)
            if outcome == "skip":
                continue
            tally["run"] += op[0] not in ("compact", "reopen")
            tally["refused"] += outcome == "refused"
            tally["refreshed"] += op[0] == "refresh" and outcome is None
            if outcome not in (None, "refused"):
                return i, outcome
            ours, lite = roads.rows()
            if ours != lite:
                return i, f"rows differ after {op}:\n  ours    {ours}\n  sqlite3 {lite}"
        return None
    except Exception as e:  # noqa: BLE001 - an engine error is a finding too
        return len(ops), f"{type(e).__name__}: {e}"
    finally:
        roads.close()


def test_random_view_statements_agree_with_sqlite3(tmp_path):
    seed = int(os.environ.get("QV_VIEW_FUZZ_SEED", "20261217"))
    sequences = 0
    tally = {"run": 0, "refused": 0, "refreshed": 0}
    path = str(tmp_path / "db")
    for _ in rounds(VIEW_SEQUENCES, "QV_VIEW_FUZZ_SECONDS"):
        ops = [view_op(random.Random(seed * 1000 + i)) for i in range(40)]
        if run_views(ops, path, tally):
            fails = lambda trial: run_views(trial, path) is not None  # noqa: E731
            small = drop_while_failing(drop_chunks_while_failing(ops, fails), fails)
            failure = run_views(small, path)
            lines = "\n".join(f"    {op!r}," for op in small)
            raise AssertionError(
                f"seed {seed}: after op {failure[0]}: {failure[1]}\n"
                f"reproduction (ops for run_views()):\n[\n{lines}\n]")
        seed += 1
        sequences += 1
    # The refusals are those the generator probes now and then (a table over a view's name,
    # DROP COLUMN under a generated column, REFRESH and DROP VIEW of a view that is gone):
    # they must not crowd out the writes, and refreshes that wrote rows must have been
    # compared.
    assert tally["refused"] <= 0.2 * tally["run"], tally
    assert tally["refreshed"] >= 20, tally
    print(f"\n{sequences} random view sequences agreed with sqlite3: {tally}")
