"""Random statement sequences against two databases that differ only in their indexes.

One durable database receives every statement plus random CREATE INDEX and DROP INDEX of
each kind, COMPACT and reopens; an in-memory twin receives the same data statements and
transactions (some of whose COMMITs fail) and no index at all. After every step both must
hold the same documents and vectors and give the same answers, and BM25 answers must match
a brute-force reading of the twin's documents. Seeded and time-bounded
(QV_STATEMENT_FUZZ_SECONDS, default 40); a failing sequence is shrunk and printed as a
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
import time

from quorvel import DB

WORDS = ["amber", "birch", "cedar", "dune", "ember", "fjord", "glade", "heath"]
KEYS = [f"k{i}" for i in range(14)]
TIME_KEYS = ("_created_unix", "_updated_unix")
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
    budget = float(os.environ.get("QV_STATEMENT_FUZZ_SECONDS", "40"))
    deadline = time.monotonic() + budget
    seed, sequences = 20261214, 0
    tally = {"run": 0, "refused": 0, "bm25 ranked": 0, "BM25 rows": 0}
    while time.monotonic() < deadline or sequences == 0:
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
