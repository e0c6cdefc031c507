"""LIKE answers through the trigram indexes a gist or gin declaration keeps (the signature
index and the GIN store) while documents are put, replaced, removed and rewritten by
statements, against a twin database that has no index and scans.

Seeded, a fixed count of sequences (QV_TRIGRAM_FUZZ_SECONDS=<n> soaks n seconds); a failing sequence is
shrunk and printed as a reproduction."""
import json
import random
import shutil

import pytest

from quorvel import DB
from shrinking import drop_while_failing
from case_rounds import rounds

KEYS = [f"k{i}" for i in range(40)]
SEQUENCES = 20
RACE_ROUNDS = 300
# Short syllables so that texts share trigrams and a replacement changes only some of them.
SYLLABLES = ["an", "na", "ber", "ÉCO", "le", "Σα", "ox", "fox", "ta", "AN", "río", "x"]


def text(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(0, 6)))


def document(rng, key):
    doc = {"_collection": rng.choice(["t", "t", "u"]), "_key": key}
    kind = rng.random()
    if kind < 0.75:
        doc["body"] = text(rng)
    elif kind < 0.85:
        doc["body"] = rng.randint(0, 99)  # not a string: no text under the field
    if rng.random() < 0.5:
        doc["note"] = {"body": text(rng)}  # a nested member of the same name is not the field
    return doc


def slug(doc):
    return f"{doc['_collection']}/{doc['_key']}"


def pattern(rng):
    piece = text(rng)[: rng.randint(1, 6)] or "an"
    return rng.choice([f"%{piece}%", f"{piece}%", f"%{piece}", piece,
                       f"%{piece}%{rng.choice(SYLLABLES)}%"])


# Patterns most texts of a sequence meet one way or the other, so that a document the index
# lost or kept too long shows; each has a trigram to narrow by.
BROAD = ["%fox%", "%ber%", "%éco%", "%ana%", "%río%", "ta%", "%xan", "%σα%", "%oxfox%"]


def generate(rng, n):
    ops = []
    for _ in range(n):
        kind = rng.random()
        if kind < 0.35:
            ops.append(("put", json.dumps(document(rng, rng.choice(KEYS)))))
        elif kind < 0.5:
            docs = {}
            for key in rng.sample(KEYS, rng.randint(1, 8)):
                d = document(rng, key)
                docs[slug(d)] = json.dumps(d)
            ops.append(("put_many", sorted(docs.items())))
        elif kind < 0.62:
            ops.append(("remove", f"{rng.choice('tu')}/{rng.choice(KEYS)}"))
        elif kind < 0.7:
            ops.append(("sql", f"UPDATE t SET body = '{text(rng)}' WHERE body LIKE '{pattern(rng)}'"))
        elif kind < 0.76:
            ops.append(("sql", f"DELETE FROM t WHERE body LIKE '{pattern(rng)}'"))
        elif kind < 0.84:
            rows = ", ".join(f"('{k}', '{text(rng)}')" for k in rng.sample(KEYS, rng.randint(1, 4)))
            ops.append(("sql", f"INSERT INTO t (_key, body) VALUES {rows}"))
        elif kind < 0.9:
            ops.append(("rollback", f"UPDATE t SET body = '{text(rng)}' WHERE body LIKE '%a%'"))
        elif kind < 0.93:
            ops.append(("churn", rng.randint(0, 10**6)))
        else:
            ops.append(("reopen",))
    return ops


def churn(db, seed):
    """Many distinct documents in and most of them out again: the store renumbers."""
    rng = random.Random(seed)
    docs = [(f"u/c{seed}_{i}", json.dumps({"_collection": "u", "body": text(rng) + "fox"}))
            for i in range(1500)]
    db.put_many(docs)
    for s, _ in docs[:1400]:
        db.remove(s)


def apply(db, op):
    """What the op did: "ok", or the error it raised."""
    kind = op[0]
    try:
        if kind == "put":
            db.put(slug(json.loads(op[1])), op[1])
        elif kind == "put_many":
            db.put_many(op[1])
        elif kind == "remove":
            db.remove(op[1])
        elif kind == "sql":
            db.execute(op[1])
        elif kind == "rollback":
            db.execute("BEGIN")
            db.execute(op[1])
            db.execute("ROLLBACK")
        elif kind == "churn":
            churn(db, op[1])
    except Exception as e:  # noqa: BLE001 - judged by run(): no generated op may raise
        return f"{type(e).__name__}: {e}"
    return "ok"


def answers(db, pat):
    out = []
    for op in ("LIKE", "ILIKE"):
        for table in ("t", "u"):
            hits = db.query(f"SELECT * FROM {table} WHERE body {op} '{pat}'")
            out.append(sorted(h.slug for h in hits))
    return out


def run(ops, tmp, probes, tally=None):
    """The first (op index, message) where the two databases disagree or an op raised, or
    None. A tally, when given, counts the probe answers compared and those holding rows."""
    path = str(tmp / "indexed")
    shutil.rmtree(path, ignore_errors=True)
    indexed = DB(path)
    indexed.execute("CREATE INDEX ON t USING gist (body)")
    plain = DB()
    try:
        for i, op in enumerate(ops):
            if op[0] == "reopen":
                indexed.close()
                indexed = DB(path)
                continue
            did, want_did = apply(indexed, op), apply(plain, op)
            if did != want_did:
                return i, f"indexed: {did}; scanned: {want_did}"
            # Every generated op is one the engine takes: raising alike is no agreement.
            if did != "ok":
                return i, f"both databases raised {did}"
            for pat in probes:
                got, want = answers(indexed, pat), answers(plain, pat)
                if tally is not None:
                    tally["compared"] += len(want)
                    tally["with_rows"] += sum(1 for rows in want if rows)
                if got != want:
                    again = answers(indexed, pat), answers(plain, pat)
                    return i, (f"pattern {pat!r}: indexed {got} != scanned {want}; asked again: "
                               f"indexed {'the same' if again[0] == got else again[0]}, "
                               f"scanned {'the same' if again[1] == want else again[1]}")
        return None
    finally:
        indexed.close()
        plain.close()


def shrink(ops, tmp, probes, first):
    """The shortest prefix-and-drop of `ops` that still disagrees, with its failure; or
    None when the sequence no longer disagrees on a second run."""
    if run(ops[: first[0] + 1], tmp, probes) is None:
        return None
    ops = drop_while_failing(ops[: first[0] + 1], lambda trial: run(trial, tmp, probes) is not None)
    return ops, run(ops, tmp, probes)


def test_like_through_kept_trigram_indexes_agrees_with_a_scan(tmp_path, monkeypatch):
    seed, sequences = 51, 0
    tally = {"compared": 0, "with_rows": 0}
    for _ in rounds(SEQUENCES, "QV_TRIGRAM_FUZZ_SECONDS"):
        # Every other sequence fills a batch's indexes in runs of a few documents, so that
        # small batches into an empty database check the joining of the runs.
        monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", "1" if seed % 2 else "0")
        rng = random.Random(seed)
        ops = generate(rng, 40)
        probes = BROAD + [pattern(rng) for _ in range(4)]
        first = run(ops, tmp_path, probes, tally)
        if first:
            where = (f"seed {seed} (QV_FORCE_PARALLEL_SCAN={seed % 2}): after op {first[0]} "
                     f"{ops[first[0]]!r}: {first[1]}")
            shrunk = shrink(ops, tmp_path, probes, first)
            if shrunk is None:
                raise AssertionError(f"{where}\nthe same ops agreed when run again: the "
                                     f"disagreement did not repeat\nprobes {probes!r}")
            small, failure = shrunk
            lines = "\n".join(f"    {op!r}," for op in small)
            last = (f"after op {failure[0]}: {failure[1]}" if failure
                    else "agreed on its last run (the disagreement comes and goes)")
            raise AssertionError(
                f"{where}\nshrunk: {last}\nprobes {probes!r}\n"
                f"reproduction (ops for run()):\n[\n{lines}\n]")
        seed += 1
        sequences += 1
    print(f"\n{sequences} random sequences agreed; {tally}")
    # A floor, not a target: about half of the answers compared hold rows. Fewer means the
    # probes no longer meet the texts, and agreeing on nothing shows nothing.
    assert tally["with_rows"] >= max(200, tally["compared"] // 5), tally


def like_answers(db):
    return [answers(db, pat) for pat in BROAD + ["%zeta%", "%old%", "%new%"]]


FORCED_RUNS = pytest.mark.parametrize("forced", ["0", "1"], ids=["one_run", "runs_of_three"])


@FORCED_RUNS
def test_put_many_into_an_empty_database_indexes_what_each_document_stores_last(
        tmp_path, monkeypatch, forced):
    """A batch into an empty database builds the GIN store from its own puts: a key put
    twice keeps only its last text (or none), and a document of a table that does not
    declare the field is in the store too, as a rebuild from the payloads has it."""
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
    docs = [
        ("t/a", {"_collection": "t", "body": "old fox"}),
        ("u/b", {"_collection": "u", "body": "zeta ber"}),
        ("t/c", {"_collection": "t", "body": "old ana"}),
        ("t/a", {"_collection": "t", "body": "new río"}),
        ("t/c", {"_collection": "t", "body": 7}),
        ("t/d", {"_collection": "t", "note": {"body": "old fox"}}),
        ("t/e", {"_collection": "t", "body": "ÉCOle oxfox"}),
    ]
    pairs = [(s, json.dumps(d)) for s, d in docs]
    for split in (len(pairs), 3):  # one batch; a replacement met by a later batch
        path = str(tmp_path / f"db{split}")
        indexed = DB(path)
        indexed.execute("CREATE INDEX ON t USING gist (body)")
        plain = DB()
        for db in (indexed, plain):
            db.put_many(pairs[:split])
            db.put_many(pairs[split:])
        assert like_answers(indexed) == like_answers(plain)
        assert sorted(h.slug for h in indexed.query(
            "SELECT * FROM t WHERE body LIKE '%old%'")) == []
        indexed.close()
        indexed = DB(path)
        assert like_answers(indexed) == like_answers(plain)
        indexed.close()
        plain.close()


@FORCED_RUNS
def test_put_many_that_fails_half_way_indexes_the_documents_that_stayed(monkeypatch, forced):
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
    indexed = DB()
    indexed.execute("CREATE INDEX ON t USING gist (body)")
    plain = DB()
    pairs = [("t/a", json.dumps({"_collection": "t", "body": "fox ber"})),
             ("t/a2", json.dumps({"_collection": "t", "body": "ber ana"})),
             ("u/a3", json.dumps({"_collection": "u", "body": "fox río"})),
             ("t/a4", json.dumps({"_collection": "t", "body": 7})),
             ("t/b", "{not json"),
             ("t/c", json.dumps({"_collection": "t", "body": "fox ana"}))]
    for db in (indexed, plain):
        with pytest.raises(OSError):  # "{not json" ends the batch on both
            db.put_many(pairs)
    assert like_answers(indexed) == like_answers(plain)
    assert [h.slug for h in indexed.query("SELECT * FROM t WHERE body LIKE '%fox%'")] == ["t/a"]


def test_update_in_place_on_many_threads_leaves_later_scans_the_new_texts(monkeypatch):
    """An UPDATE that rewrites texts in place on several threads at once: a later scan that
    reuses the member locations kept by an earlier one must read each document's new text.
    The rewrites once counted themselves as node table changes from every thread at once,
    losing some, so a kept location with the old length was read. The loss is a race: this
    repeats small updates for a bounded time to meet it."""
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", "1")
    for done in rounds(RACE_ROUNDS, "QV_TRIGRAM_FUZZ_SECONDS", share=0.25):
        db = DB()
        bodies = {f"k{i}": "ab" for i in range(60)}
        db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "body": b}))
                     for k, b in bodies.items()])
        for r in range(20):
            db.query("SELECT * FROM t WHERE body LIKE '%b'")  # keeps the member locations
            old = "ab" * (r + 1)
            new = "ab" * (r + 2)
            db.execute(f"UPDATE t SET body = '{new}' WHERE body = '{old}' AND _key LIKE 'k1%'")
            for k, b in bodies.items():
                if b == old and k.startswith("k1"):
                    bodies[k] = new
            got = sorted(h.slug for h in db.query("SELECT * FROM t WHERE body LIKE '%b'"))
            assert got == sorted(f"t/{k}" for k in bodies), f"round {done}, update {r}"
            longest = sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE body = '{new}'"))
            assert longest == sorted(f"t/{k}" for k, b in bodies.items() if b == new)
        db.close()
