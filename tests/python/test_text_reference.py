"""The text searches against a reference computed here from the rules alone: BM25 scores and
rankings (bm25_search and its top k, BM25 in SELECT, WHERE, MATCH and ORDER BY ... LIMIT, alone
and summed), SEARCH matches with and without a set typo allowance, SEARCH_SCORE and its ranking,
LIKE and ILIKE on a field with a GIN index, one with a trigram signature index and one with
none, and all of them under AND, OR and NOT; each query also runs through a statement prepared
once and kept. Random writes run between the checks (puts that add or replace, put_many, bulk
loads, removals, INSERT, UPDATE and DELETE, a committed, a rolled-back and a failed transaction,
index rebuilds, DROP TABLE, compaction, reopening whole or paged, a read-only open) so that the
indexes' upkeep of document counts, lengths and dictionaries is checked too.

Scores are f64 in the engine and here; the reference follows the engine's order of operations
except for the order in which the terms' BM25 contributions are summed, so scores are compared
with a relative tolerance of 1e-9 and rankings exactly wherever two scores differ by more.

Seeded (QV_TEXTREF_SEED), ROUNDS_TEXTREF rounds (QV_TEXTREF_SECONDS=<n> soaks n seconds). A failure is
shrunk by replaying fewer writes into a fresh directory before it is reported."""
import functools
import json
import math
import os
import random
import re
import tempfile
import time

import pytest

from quorvel import DB
from like_pattern import like_match
from shrinking import drop_chunks_while_failing
from case_rounds import rounds

SEED = int(os.environ.get("QV_TEXTREF_SEED", "20261216"))
ROUNDS_TEXTREF = 50
REL_TOL = 1e-9

# Words chosen to meet the rules' corners: near misses at one and two edits, words too short to
# be tokens ("ab", "42", "é"), letters that lower-case to something longer or context-dependent
# (İ, final Σ, ẞ), digits of other kinds (x², Ⅻ), a CJK ideograph that alone is 3 bytes.
WORDS = ["apple", "appel", "aple", "apples", "banana", "bananas", "cherry", "chery",
         "database", "databse", "databases", "data", "colour", "color", "information",
         "infromation", "informatoin", "été", "ÉTÉ", "straße", "STRASSE", "ΟΔΟΣ", "οδος",
         "Σοφία", "ΘΑΛΑΣΣΑ", "θάλασσα", "東", "東京", "x²", "ab", "i", "42", "2024", "naïve",
         "NAÏVE", "İstanbul", "istanbul", "Ⅻ", "tset", "test", "é", "café", "CAFÉ", "bar",
         "zebra", "zebras",
         # One edit away in characters, more in bytes: typos are counted in characters.
         "cafe", "naive", "strase", "σοφια", "σοφι", "東京都", "東京タワー", "東京タワ",
         "STRAẞE", "100%", "x100", "a_c", "abc"]
SEPARATORS = [" ", " ", " ", ", ", "-", "'", "_", "! ", "  ", ".", "/", " & ", "\t"]
FIELDS = ("body", "title", "note")  # GIN on body, trigram signature on title, no index on note
BM25_FIELDS = ("body", "title")
SEARCH_FIELDS = ("title", "note", "body")
INDEXES = [("bm25", "body"), ("bm25", "title"), ("gin", "body"), ("gist", "title"),
           ("search", ", ".join(SEARCH_FIELDS))]
# Documents of another collection and without one share the field names: BM25 counts them.
SLUGS = ([f"docs/d{i}" for i in range(14)] + [f"misc/m{i}" for i in range(3)]
         + ["loose/l0", "loose/l1"])


# ---------------------------------------------------------------- the reference

@functools.lru_cache(maxsize=1 << 16)
def tokens(text):
    """Runs of letters and numbers, each lower-cased on its own (full mapping, a sigma final at
    the run's end), cut again where lower-casing made a character that is neither (İ gives i
    and a combining dot), runs of fewer than 3 UTF-8 bytes dropped. The words above avoid the
    marks where Python's isalnum and the Alphabetic property part ways."""
    out = []
    for run in re.findall(r"(?:(?![_])\w)+", text):
        for word in re.split(r"[^\w]|_", run.lower()):
            if len(word.encode()) >= 3 and all(ch.isalnum() for ch in word):
                out.append(word)
    return tuple(out)


def field_text(payload, field):
    value = payload.get(field)
    return value if isinstance(value, str) else None


def bm25_reference(docs, field, query):
    """slug -> Okapi BM25 (k1 1.2, b 0.75) over every document with a text for the field,
    whatever its collection; only the documents holding a query term."""
    texts = {slug: tokens(t) for slug, p in docs.items()
             if (t := field_text(p, field)) is not None}
    n = len(texts)
    avgdl = sum(len(w) for w in texts.values()) / n if n else 1.0
    scores = {}
    for term in dict.fromkeys(tokens(query)):
        holders = {slug: words.count(term) for slug, words in texts.items() if term in words}
        if not holders:
            continue
        df = len(holders)
        idf = max(0.0, math.log((n - df + 0.5) / (df + 0.5) + 1.0))
        for slug, tf in holders.items():
            dl = len(texts[slug])
            part = ((tf * 2.2) * idf) / (((dl * 0.75) / avgdl + 0.25) * 1.2 + tf)
            scores[slug] = scores.get(slug, 0.0) + part
    return scores


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


class SearchReference:
    """The collection's search index as sets: term -> documents, (term, field) -> documents,
    (term, bucket) -> documents, and each document's token count per field."""

    def __init__(self, docs):
        self.by_term, self.by_field, self.by_bucket, self.lengths = {}, {}, {}, {}
        self.near = {}
        for slug, payload in docs.items():
            if payload.get("_collection") != "docs":
                continue
            position, lengths = 0, []
            for f, name in enumerate(SEARCH_FIELDS):
                words = tokens(field_text(payload, name) or "")
                lengths.append(min(len(words), 65535))
                for word in words:
                    self.by_term.setdefault(word, set()).add(slug)
                    self.by_field.setdefault((word, f), set()).add(slug)
                    self.by_bucket.setdefault((word, min(position // 8, 65535)), set()).add(slug)
                    position += 1
            self.lengths[slug] = lengths

    def fuzzy(self, term, distance):
        if (term, distance) not in self.near:
            near = [t for t in sorted(self.by_term) if levenshtein(term, t) <= distance]
            self.near[term, distance] = (set().union(*(self.by_term[t] for t in near)), near)
        return self.near[term, distance]

    def matches(self, query, typo=None):
        terms = list(dict.fromkeys(tokens(query)))
        if not terms:
            return set()
        result = None
        for term in terms:
            found = self.by_term.get(term, set())
            if not found:
                size = len(term.encode())
                budget = typo if typo is not None else (0 if size < 5 else 1 if size < 9 else 2)
                found = self.fuzzy(term, budget)[0]
            if not found:
                return set()
            result = found if result is None else result & found
        return result

    def score(self, query, slug):
        terms = list(dict.fromkeys(tokens(query)))
        if not terms or slug not in self.lengths:
            return 0.0
        nfields = len(SEARCH_FIELDS)
        best_field, matched, typos, variants = nfields, 0, 0, []
        for term in terms:
            size = len(term.encode())
            found = []
            if slug in self.by_term.get(term, ()):
                found, cost = [term], 0
            elif size > 4 and slug in (near := self.fuzzy(term, 1))[0]:
                found, cost = near[1], 1
            elif size >= 9 and slug in (near := self.fuzzy(term, 2))[0]:
                found, cost = near[1], 2
            variants.append(found)
            if found:
                matched += 1
                typos += cost
                for f in range(nfields):
                    if any(slug in self.by_field.get((v, f), ()) for v in found):
                        best_field = min(best_field, f)
                        break
        if matched == 0:
            return 0.0
        if len(terms) < 2:
            proximity = 1e6
        else:
            total, count = 0.0, 0
            for left, right in zip(variants, variants[1:]):
                if not left or not right:
                    continue
                a = self.buckets(left, slug)
                b = self.buckets(right, slug)
                if a and b:
                    total += 1 / (min(abs(x - y) for x in a for y in b) + 1)
                    count += 1
            proximity = total / count * 1e6 if count else 500000.0
        field_rank = ((1 - best_field / (nfields - 1)) * 1000
                      if nfields >= 2 and best_field < nfields else 1000.0)
        k = len(terms)
        lengths = self.lengths[slug]
        if any(n == k % 65536 for n in lengths):
            exactness = 1.0
        else:
            nonzero = [n for n in lengths if n]
            g = min(nonzero) if nonzero else 0
            exactness = k / g if g > k else 0.0
        return ((1 - typos / (2 * matched)) * 1e9 + (matched / len(terms)) * 1e12 + proximity
                + field_rank + exactness)

    def buckets(self, variants, slug):
        if not hasattr(self, "term_buckets"):
            self.term_buckets = {}
            for (t, b), holders in self.by_bucket.items():
                self.term_buckets.setdefault(t, []).append((b, holders))
        return {b for t in variants for b, holders in self.term_buckets.get(t, ())
                if slug in holders}


def fold_case(text):
    """ILIKE's view of a text: lower-cased, the final sigma taken as the ordinary one."""
    return text.lower().replace("ς", "σ")


def like_reference(docs, field, pattern, fold, collection="docs"):
    keep = set()
    for slug, payload in docs.items():
        text = field_text(payload, field)
        if payload.get("_collection") != collection or text is None:
            continue
        if like_match(fold_case(text), fold_case(pattern)) if fold else like_match(text, pattern):
            keep.add(slug)
    return keep


# ---------------------------------------------------------------- random writes and checks

def random_text(rng):
    if rng.random() < 0.08:
        return ""
    words = []
    for _ in range(rng.randint(1, 9) if rng.random() < 0.85 else rng.randint(10, 40)):
        w = rng.choice(WORDS)
        w = rng.choice([w, w, w, w.upper(), w.title(), w.lower()])
        words.append(w + rng.choice(SEPARATORS))
    return "".join(words).rstrip(rng.choice(["", " "]))


def random_payload(rng, slug):
    payload = {} if slug.startswith("loose/") else {"_collection": slug.split("/")[0]}
    for field in FIELDS:
        roll = rng.random()
        if roll < 0.1:
            continue  # missing
        if roll < 0.18:
            payload[field] = rng.choice([7, 2.5, None, ["apple"], {"apple": "apple"}, True])
        else:
            payload[field] = random_text(rng)
    return payload


def random_write(rng):
    """One write, as data, so that it can be replayed while shrinking."""
    roll = rng.random()
    slug = rng.choice(SLUGS)
    key = f"d{rng.randrange(14)}"
    if roll < 0.25:
        return ("put", slug, random_payload(rng, slug))
    if roll < 0.32:
        # Repeated slugs in one batch: the last one stands.
        return ("put_many", [(s, random_payload(rng, s))
                             for s in rng.choices(SLUGS, k=rng.randint(1, 4))])
    if roll < 0.36:
        return ("bulk", [(s, random_payload(rng, s) if rng.random() < 0.7 else None)
                         for s in rng.choices(SLUGS, k=rng.randint(1, 4))])
    if roll < 0.44:
        return ("remove", slug)
    if roll < 0.52:
        value = random_text(rng) if rng.random() < 0.85 else 9
        return ("update", rng.choice(FIELDS), value, key)
    if roll < 0.56:
        return ("update_where", rng.choice(FIELDS), random_text(rng), rng.choice(FIELDS),
                random_pattern(rng))
    if roll < 0.58:
        return ("delete_where", rng.choice(FIELDS), random_pattern(rng))
    if roll < 0.62:
        values = {f: random_text(rng) if rng.random() < 0.9 else 5 for f in FIELDS
                  if rng.random() < 0.8}
        return ("insert", key, values)
    if roll < 0.67:
        return (rng.choice(["commit", "failed_commit", "rollback"]), rng.choice(FIELDS),
                random_text(rng), key, f"d{rng.randrange(14)}",
                ("docs/" + f"d{rng.randrange(14)}", random_payload(rng, "docs/x")))
    if roll < 0.715:
        return ("index", rng.choice(["REINDEX", "DROP"]), rng.choice(INDEXES))
    if roll < 0.72:
        return ("drop_table",)
    if roll < 0.8:
        return ("compact",)
    if roll < 0.92:
        return ("reopen", rng.choice(["whole", "paged"]))
    return ("read_only", rng.random() < 0.5)


def random_query(rng):
    if rng.random() < 0.03:
        return rng.choice(["", "ab i", "!!", "42, é"])  # no token at all
    words = []
    for _ in range(rng.randint(1, 3)):
        w = rng.choice(WORDS)
        words.append(rng.choice([w, w.upper(), w.title()]))
    sep = rng.choice([" ", ", ", " ", "-"])
    return sep.join(words)


def random_pattern(rng):
    word = rng.choice(WORDS + ["a", "an", "ap%le", "e_", "s%s", "%", ""])
    if len(word) > 2 and rng.random() < 0.6:
        start = rng.randrange(len(word))
        word = word[start:start + rng.randint(1, len(word))]
    if rng.random() < 0.3:
        word = rng.choice(["%", ""]) + word + rng.choice(["%", "", "%%"])
    if rng.random() < 0.2:
        word += "%" + rng.choice(WORDS)[:3]
    if rng.random() < 0.25:
        word = rng.choice([word.upper(), word.title()])
    if rng.random() < 0.1:
        word = " " + word + " "
    return word


def random_condition(rng, depth=0):
    """A WHERE condition over the text tests, as (SQL with {} for parameters, parameters,
    the set of docs' slugs it keeps given the reference)."""
    roll = rng.random()
    if depth < 2 and roll < 0.35:
        (a, pa, fa), (b, pb, fb) = random_condition(rng, depth + 1), random_condition(rng, depth + 1)
        if rng.random() < 0.5:
            return f"({a} AND {b})", pa + pb, lambda ref: fa(ref) & fb(ref)
        return f"({a} OR {b})", pa + pb, lambda ref: fa(ref) | fb(ref)
    if depth < 2 and roll < 0.45:
        a, pa, fa = random_condition(rng, depth + 1)
        return f"NOT ({a})", pa, lambda ref: ref["members"] - fa(ref)
    kind = rng.choice(["search", "like", "bm25"])
    if kind == "search":
        query = random_query(rng)
        return "SEARCH({})", [query], lambda ref: ref["search"].matches(query)
    if kind == "like":
        field, pattern, fold = rng.choice(FIELDS), random_pattern(rng), rng.random() < 0.5
        op = "ILIKE" if fold else "LIKE"
        return (f"{field} {op} {{}}", [pattern],
                lambda ref: like_reference(ref["docs"], field, pattern, fold))
    field, query, floor = rng.choice(BM25_FIELDS), random_query(rng), rng.choice([0, 0.3, 1.0])
    return (f"BM25({field}, {{}}) > {floor}", [query],
            lambda ref: {s for s, v in bm25_reference(ref["docs"], field, query).items()
                         if v > floor} & ref["members"])


def random_check(rng):
    kind = rng.choice(["bm25", "bm25", "search", "search", "like", "like", "where"])
    if kind == "where":
        return ("where", *random_condition(rng))
    if kind == "bm25":
        return ("bm25", rng.choice(BM25_FIELDS), random_query(rng), rng.choice([1, 2, 3, 5, 50]))
    if kind == "search":
        return ("search", random_query(rng), rng.choice([None, None, 0, 1, 2]),
                rng.choice([1, 3, 50]))
    # The indexes are declared on docs, yet hold the field's texts of every collection.
    return ("like", rng.choice(FIELDS), random_pattern(rng), rng.random() < 0.5,
            rng.choice([1, 2, 4]), rng.choice(["docs", "docs", "docs", "misc"]))


class Run:
    """The engine over a directory and the model of its documents."""

    def __init__(self, path):
        self.path = path
        self.docs = {}
        self.db = DB(path)
        for kind, fields in INDEXES:
            self.db.execute(f"CREATE INDEX ON docs USING {kind} ({fields})")
        self.read_only = False
        self.prepared = {}
        self.search_ref = None

    def close(self):
        self.prepared = {}
        if self.db is not None:
            self.db.close()
            self.prepared = {}
            self.db = None

    def search_reference(self):
        if self.search_ref is None:
            self.search_ref = SearchReference(self.docs)
        return self.search_ref

    def apply(self, write):
        self.search_ref = None
        op = write[0]
        docs = self.docs
        if op == "put":
            _, slug, payload = write
            self.db.put(slug, json.dumps(payload))
            docs[slug] = dict(payload)
        elif op == "put_many":
            self.db.put_many([(s, json.dumps(p)) for s, p in write[1]])
            docs.update((s, dict(p)) for s, p in write[1])
        elif op == "bulk":
            self.db.begin_bulk()
            for slug, payload in write[1]:
                if payload is None:
                    self.db.remove(slug)
                    docs.pop(slug, None)
                else:
                    self.db.put(slug, json.dumps(payload))
                    docs[slug] = dict(payload)
            self.db.end_bulk()
        elif op == "remove":
            self.db.remove(write[1])
            docs.pop(write[1], None)
        elif op == "update":
            _, field, value, key = write
            self.db.execute(f"UPDATE docs SET {field} = $1 WHERE _key = $2", [value, key])
            if f"docs/{key}" in docs:
                docs[f"docs/{key}"][field] = value
        elif op == "update_where":
            _, field, value, where, pattern = write
            self.db.execute(f"UPDATE docs SET {field} = $1 WHERE {where} LIKE $2",
                            [value, pattern])
            for slug in like_reference(docs, where, pattern, False):
                docs[slug][field] = value
        elif op == "delete_where":
            _, where, pattern = write
            self.db.execute(f"DELETE FROM docs WHERE {where} ILIKE $1", [pattern])
            for slug in like_reference(docs, where, pattern, True):
                del docs[slug]
        elif op == "insert":
            _, key, values = write
            names = ", ".join(["_key", *values])
            marks = ", ".join(f"${i + 1}" for i in range(len(values) + 1))
            self.db.execute(f"INSERT INTO docs ({names}) VALUES ({marks})",
                            [key, *values.values()])
            docs[f"docs/{key}"] = {"_collection": "docs", **values}
        elif op in ("commit", "failed_commit", "rollback"):
            # The put inside the transaction applies at once, whatever becomes of the rest.
            _, field, value, key, gone, (put_slug, put_payload) = write
            self.db.execute("BEGIN")
            self.db.execute(f"UPDATE docs SET {field} = $1 WHERE _key = $2", [value, key])
            self.db.put(put_slug, json.dumps(put_payload))
            docs[put_slug] = dict(put_payload)
            self.db.execute("DELETE FROM docs WHERE _key = $1", [gone])
            if op == "failed_commit":
                self.db.execute("DROP TABLE no_such_table")
                try:
                    self.db.execute("COMMIT")
                except OSError:
                    pass
                else:
                    raise AssertionError("a COMMIT with a failing statement went through")
            elif op == "rollback":
                self.db.execute("ROLLBACK")
            else:
                self.db.execute("COMMIT")
                if f"docs/{key}" in docs:
                    docs[f"docs/{key}"][field] = value
                docs.pop(f"docs/{gone}", None)
        elif op == "index":
            _, verb, (kind, fields) = write
            if verb == "REINDEX":
                self.db.execute(f"REINDEX ON docs USING {kind} ({fields})")
            else:
                self.db.execute(f"DROP INDEX ON docs USING {kind} ({fields.split(',')[0]})")
                self.db.execute(f"CREATE INDEX ON docs USING {kind} ({fields})")
        elif op == "drop_table":
            # Its documents go; the indexes, declared on it alone, go and are declared again.
            self.db.execute("DROP TABLE docs")
            for slug in [s for s, p in docs.items() if p.get("_collection") == "docs"]:
                del docs[slug]
            for kind, fields in INDEXES:
                self.db.execute(f"CREATE INDEX ON docs USING {kind} ({fields})")
        elif op == "compact":
            self.db.compact()
        elif op == "reopen":
            self.db.close()
            self.prepared = {}
            self.db = DB(self.path) if write[1] == "whole" else DB.open_paged(self.path)
        elif op == "read_only":
            # The checks run on it, with or without a checkpoint before; the next write
            # reopens for writing.
            if self.read_only:
                return
            if write[1]:
                self.db.compact()
            self.db.close()
            self.prepared = {}
            self.db = DB.open_read_only(self.path)
            self.read_only = True

    def ensure_writable(self):
        if self.read_only:
            self.db.close()
            self.prepared = {}
            self.db = DB(self.path)
            self.read_only = False

    def rows(self, sql, params):
        """The rows of a query, which a statement prepared once per handle (and so kept across
        the writes since) must give alike."""
        rows = [(h.slug, json.loads(h.payload)) for h in self.db.query(sql, params)]
        key = sql
        if key not in self.prepared:
            self.prepared[key] = self.db.prepare(sql)
        again = [(h.slug, json.loads(h.payload))
                 for h in self.db.query_prepared(self.prepared[key], params)]
        if again != rows:
            raise AssertionError(f"prepared {sql!r} {params!r}: {again}, direct {rows}")
        return rows

    def check(self, check):
        """A description of the first disagreement, or None."""
        try:
            return getattr(self, "check_" + check[0])(*check[1:])
        except Exception as e:  # an error is never agreement
            return f"{type(e).__name__}: {e}"


def close(a, b):
    return abs(a - b) <= REL_TOL * max(abs(a), abs(b), 1e-300)


def ranking_fault(got, want):
    """got: [(slug, score)] in the engine's order; want: slug -> reference score. The engine's
    scores must be the reference's and its order must never put a clearly lower score first."""
    for slug, score in got:
        if not close(score, want.get(slug, 0.0)):
            return f"{slug}: score {score!r}, reference {want.get(slug, 0.0)!r}"
    for (s1, _), (s2, _) in zip(got, got[1:]):
        a, b = want.get(s1, 0.0), want.get(s2, 0.0)
        if a < b and not close(a, b):
            return f"{s1} ({a!r}) ranked before {s2} ({b!r})"
    return None


def check_bm25(run, field, query, k):
    want = bm25_reference(run.docs, field, query)
    got = run.db.bm25_search(field, query, 10**6)
    if sorted(s for s, _ in got) != sorted(want):
        return f"bm25_search matched {sorted(s for s, _ in got)}, reference {sorted(want)}"
    if fault := ranking_fault(got, want):
        return "bm25_search " + fault
    cut = run.db.bm25_search(field, query, k)
    best = sorted(want.values(), reverse=True)[:k]
    if len(cut) != len(best) or not all(close(c, w) for (_, c), w in zip(cut, best)):
        return f"bm25_search top {k}: {cut}, reference {best}"
    members = sorted(s for s, p in run.docs.items() if p.get("_collection") == "docs")
    rows = run.rows(f"SELECT _key, BM25({field}, $1) AS s FROM docs", [query])
    if sorted(s for s, _ in rows) != members:
        return f"SELECT BM25 rows {sorted(s for s, _ in rows)}, members {members}"
    if fault := ranking_fault(sorted(((s, r["s"]) for s, r in rows),
                                     key=lambda x: -want.get(x[0], 0.0)), want):
        return "SELECT BM25 " + fault
    top = run.rows(f"SELECT _key, BM25({field}, $1) AS s FROM docs "
                   f"ORDER BY BM25({field}, $1) LIMIT {k}", [query])
    best = sorted((want.get(s, 0.0) for s in members), reverse=True)[:k]
    if len(top) != len(best) or not all(close(r["s"], w) for (_, r), w in zip(top, best)):
        return f"ORDER BY BM25 LIMIT {k}: {[r['s'] for _, r in top]}, reference {best}"
    if fault := ranking_fault([(s, r["s"]) for s, r in top], want):
        return "ORDER BY BM25 LIMIT " + fault
    low = run.rows(f"SELECT _key, BM25({field}, $1) AS s FROM docs "
                   f"ORDER BY BM25({field}, $1) ASC LIMIT {k}", [query])
    worst = sorted(want.get(s, 0.0) for s in members)[:k]
    if len(low) != len(worst) or not all(close(r["s"], w) for (_, r), w in zip(low, worst)):
        return f"ORDER BY BM25 ASC LIMIT {k}: {[r['s'] for _, r in low]}, reference {worst}"
    both = bm25_reference(run.docs, "title" if field == "body" else "body", query)
    summed = {s: want.get(s, 0.0) + both.get(s, 0.0) for s in members}
    top = run.rows("SELECT _key, BM25(body, $1) + BM25(title, $1) AS s FROM docs "
                   f"ORDER BY BM25(body, $1) + BM25(title, $1) LIMIT {k}", [query])
    best = sorted(summed.values(), reverse=True)[:k]
    if len(top) != len(best) or not all(close(r["s"], w) for (_, r), w in zip(top, best)):
        return f"ORDER BY BM25 + BM25 LIMIT {k}: {[r['s'] for _, r in top]}, reference {best}"
    above = {s for s, _ in run.rows(f"SELECT _key FROM docs WHERE BM25({field}, $1) > 0",
                                     [query])}
    want_above = {s for s in members if want.get(s, 0.0) > 0}
    if above != want_above:
        return f"WHERE BM25 > 0 kept {sorted(above)}, reference {sorted(want_above)}"
    walked = {f"docs/{r['a._key']}" for _, r in run.rows(
        f"SELECT a._key FROM MATCH (a:docs) WHERE BM25(a.{field}, $1) > 0", [query])}
    if walked != want_above:
        return f"MATCH WHERE BM25 > 0 kept {sorted(walked)}, reference {sorted(want_above)}"
    # The top-k road behind another condition and an offset: the cut of the filtered ranking.
    other = "note" if field != "note" else "body"
    pattern = query[:3]
    kept = [s for s in members if like_match(field_text(run.docs[s], other) or "", pattern)
            and field_text(run.docs[s], other) is not None]
    top = run.rows(f"SELECT _key, BM25({field}, $1) AS s FROM docs WHERE {other} LIKE $2 "
                   f"ORDER BY BM25({field}, $1) LIMIT {k} OFFSET 1", [query, pattern])
    best = sorted((want.get(s, 0.0) for s in kept), reverse=True)[1:k + 1]
    if len(top) != len(best) or not all(close(r["s"], w) for (_, r), w in zip(top, best)):
        return (f"WHERE {other} LIKE {pattern!r} ORDER BY BM25 LIMIT {k} OFFSET 1: "
                f"{[r['s'] for _, r in top]}, reference {best}")
    if not {s for s, _ in top} <= set(kept):
        return f"WHERE {other} LIKE {pattern!r} ORDER BY BM25 kept {[s for s, _ in top]}"
    return ranking_fault([(s, r["s"]) for s, r in top], want)


def check_search(run, query, typo, k):
    ref = run.search_reference()
    if typo is None:
        rows = run.rows("SELECT _key FROM docs WHERE SEARCH($1)", [query])
    else:
        rows = run.rows("SELECT _key FROM docs WHERE SEARCH($1, typo => $2)", [query, typo])
    got = sorted(s for s, _ in rows)
    want = sorted(ref.matches(query, typo))
    if got != want:
        return f"SEARCH typo={typo} matched {got}, reference {want}"
    scores = {s: ref.score(query, s) for s in ref.lengths}
    rows = run.rows("SELECT _key, SEARCH_SCORE($1) AS s FROM docs", [query])
    for slug, row in rows:
        if not close(row["s"], scores.get(slug, 0.0)):
            return f"SEARCH_SCORE of {slug}: {row['s']!r}, reference {scores.get(slug, 0.0)!r}"
    if sorted(s for s, _ in rows) != sorted(scores):
        return f"SEARCH_SCORE rows {sorted(s for s, _ in rows)}, members {sorted(scores)}"
    every = run.rows(f"SELECT _key, SEARCH_SCORE($1) AS s FROM docs "
                     f"ORDER BY SEARCH_SCORE($1) LIMIT {k}", [query])
    best = sorted(scores.values(), reverse=True)[:k]
    if len(every) != len(best) or not all(close(r["s"], w) for (_, r), w in zip(every, best)):
        return f"ORDER BY SEARCH_SCORE LIMIT {k}: {[r['s'] for _, r in every]}, reference {best}"
    top = run.rows("SELECT _key, SEARCH_SCORE($1) AS s FROM docs WHERE SEARCH($1) "
                   f"ORDER BY SEARCH_SCORE($1) LIMIT {k}", [query])
    best = sorted((scores[s] for s in ref.matches(query)), reverse=True)[:k]
    if len(top) != len(best) or not all(close(r["s"], w) for (_, r), w in zip(top, best)):
        return f"ORDER BY SEARCH_SCORE LIMIT {k}: {[r['s'] for _, r in top]}, reference {best}"
    return ranking_fault([(s, r["s"]) for s, r in top], scores)


def check_like(run, field, pattern, fold, k, collection):
    op = "ILIKE" if fold else "LIKE"
    want = like_reference(run.docs, field, pattern, fold, collection)
    got = sorted(s for s, _ in run.rows(f"SELECT _key FROM {collection} WHERE {field} {op} $1",
                                        [pattern]))
    if got != sorted(want):
        return f"{field} {op} {pattern!r} matched {got}, reference {sorted(want)}"
    if fold:  # a pattern walk reads ILIKE alone
        walked = sorted(f"{collection}/{r['a._key']}" for _, r in run.rows(
            f"SELECT a._key FROM MATCH (a:{collection}) WHERE a.{field} ILIKE $1", [pattern]))
        if walked != sorted(want):
            return f"MATCH {field} ILIKE {pattern!r} kept {walked}, reference {sorted(want)}"
    cut = [s for s, _ in run.rows(
        f"SELECT _key FROM {collection} WHERE {field} {op} $1 LIMIT {k}", [pattern])]
    if len(cut) != min(k, len(want)) or not set(cut) <= want or len(set(cut)) != len(cut):
        return f"{field} {op} {pattern!r} LIMIT {k} gave {cut}, reference {sorted(want)}"
    return None


def where_reference(run):
    return {"docs": run.docs, "search": run.search_reference(),
            "members": {s for s, p in run.docs.items() if p.get("_collection") == "docs"}}


def check_where(run, sql, params, test):
    """Text tests under AND, OR and NOT: each filter step then starts from the set another one
    left, an index road included."""
    numbered = sql.format(*(f"${i + 1}" for i in range(len(params))))
    got = sorted(s for s, _ in run.rows(f"SELECT _key FROM docs WHERE {numbered}", params))
    want = sorted(test(where_reference(run)))
    if got != want:
        return f"WHERE {numbered} {params!r} kept {got}, reference {want}"
    return None


Run.check_where = check_where
Run.check_bm25 = check_bm25
Run.check_search = check_search
Run.check_like = check_like


def answered(run, check):
    """Whether the reference's answer to a check has rows, so that a floor can be held."""
    if check[0] == "bm25":
        return bool(bm25_reference(run.docs, check[1], check[2]))
    if check[0] == "search":
        return bool(run.search_reference().matches(check[1], check[2]))
    if check[0] == "where":
        return bool(check[3](where_reference(run)))
    return bool(like_reference(run.docs, check[1], check[2], check[3], check[5]))


def replay(writes, check):
    """The fault of a check after the writes, on a fresh directory, or None."""
    with tempfile.TemporaryDirectory() as tmp:
        run = Run(os.path.join(tmp, "db"))
        try:
            for write in writes:
                if write[0] != "read_only":
                    run.ensure_writable()
                run.apply(write)
        except Exception:  # a different fault: not this one
            return None
        try:
            return run.check(check)
        finally:
            run.close()


def shrink(writes, check, seconds=90):
    """Fewer writes that still fail the check: halves, quarters, ... of the list dropped while
    the fault stays, then single writes; bounded in time."""
    deadline = time.monotonic() + seconds

    def fails(ws):
        return time.monotonic() < deadline and replay(ws, check) is not None

    return drop_chunks_while_failing(writes, fails)


def test_text_answers_match_the_reference(tmp_path):
    rng = random.Random(SEED)
    run = Run(str(tmp_path / "db"))
    writes = []
    compared = {"bm25": 0, "search": 0, "like": 0, "where": 0}
    nonempty = dict(compared)
    try:
        for w in [("put", s, random_payload(rng, s)) for s in SLUGS]:
            run.apply(w)
            writes.append(w)
        for _ in rounds(ROUNDS_TEXTREF, "QV_TEXTREF_SECONDS"):
            for _ in range(rng.randint(1, 3)):
                w = random_write(rng)
                if w[0] != "read_only":
                    run.ensure_writable()
                run.apply(w)
                writes.append(w)
            for _ in range(6):
                check = random_check(rng)
                fault = run.check(check)
                if fault is not None:
                    run.close()
                    small = shrink(list(writes), check)
                    shown = repr(small)
                    pytest.fail(f"seed {SEED}: {fault}\ncheck: {check!r}\n"
                                f"smallest failing writes ({len(small)} of {len(writes)}): "
                                f"{shown[:8000]}\nits fault: {replay(small, check)}")
                compared[check[0]] += 1
                nonempty[check[0]] += answered(run, check)
    finally:
        run.close()
    print(f"seed {SEED}: {len(writes)} writes, compared {compared}, with rows {nonempty}")
    for kind in compared:
        assert nonempty[kind] >= max(5, compared[kind] // 4), (kind, compared, nonempty)


# A sigma lower-cases to its final form at the end of a word and to the ordinary one inside it,
# so a piece cut out of a word can lower-case unlike the same letters in the text. ILIKE ignores
# letter case: it must hold wherever the same letters meet, and never refuse what LIKE accepts.
SIGMA_TEXTS = {"a": "ΘΑΛΑΣΣΑ", "b": "θάλασσα", "c": "ΟΔΟΣ", "d": "οδοσα", "e": "ΣΟΦΊΑ"}
SIGMA_CASES = [  # pattern, LIKE keeps, ILIKE keeps
    ("ΛΑΣ", {"a"}, {"a", "b"}),
    ("%ΑΣ%Α", {"a"}, {"a", "b"}),
    ("ΟΔΟΣ", {"c"}, {"c", "d"}),
    ("οδοσ", {"d"}, {"c", "d"}),
    ("οδος", set(), {"c", "d"}),
    ("Σ", {"a", "c", "e"}, {"a", "b", "c", "d", "e"}),
    ("ΣΟΦ", {"e"}, {"e"}),
]


@pytest.mark.parametrize("index", [None, "gin", "gist"])
def test_ilike_folds_the_final_sigma_on_every_road(index):
    with DB() as db:
        for key, text in SIGMA_TEXTS.items():
            db.put(f"docs/{key}", json.dumps({"_collection": "docs", "name": text}))
        if index:
            db.execute(f"CREATE INDEX ON docs USING {index} (name)")
        for pattern, like, ilike in SIGMA_CASES:
            for op, want in (("LIKE", like), ("ILIKE", ilike)):
                got = {h.slug[5:] for h in db.query(
                    f"SELECT _key FROM docs WHERE name {op} $1", [pattern])}
                assert got == want, (op, pattern)


# A capital sigma lower-cases by its neighbours, and '.', ':' and the apostrophe let the letter
# after them count: lower-cased as one text, "ΟΔΟΣ.ΑΘΗΝΑ" would give the word a sigma that the
# word alone never has. Each word's term must depend on its own letters only.
SIGMA_WORDS = {"a": "ΟΔΟΣ.ΑΘΗΝΑ", "b": "ΟΔΟΣ'Α", "c": "ΟΔΟΣ:ΑΘΗΝΑ", "d": "ΟΔΟΣ ΑΘΗΝΑ",
               "e": "η οδος", "f": "ΑΘΗΝΑ"}


@pytest.mark.parametrize("query", ["ΟΔΟΣ", "οδος", "Οδος.", "ΟΔΟΣ'"])
def test_a_word_is_one_term_whatever_follows_it(query):
    with DB() as db:
        for key, text in SIGMA_WORDS.items():
            db.put(f"docs/{key}", json.dumps({"_collection": "docs", "body": text}))
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.execute("CREATE INDEX ON docs USING search (body)")
        want = {"a", "b", "c", "d", "e"}
        assert {s[5:] for s, _ in db.bm25_search("body", query, 10)} == want
        assert {h.slug[5:] for h in db.query("SELECT _key FROM docs WHERE SEARCH($1)",
                                             [query])} == want
        scores = {h.slug[5:]: json.loads(h.payload)["s"] for h in db.query(
            "SELECT _key, SEARCH_SCORE($1) AS s FROM docs", [query])}
        assert all(scores[k] >= 1e12 for k in want) and scores["f"] == 0, scores


def test_a_collection_large_enough_to_scan_in_parallel(tmp_path):
    """Past a few thousand documents the filters split their scan between threads: the answers
    must stay the reference's, order of rows aside, on every road."""
    rng = random.Random(SEED + 1)
    run = Run(str(tmp_path / "db"))
    try:
        batch = [(f"docs/big{i}", random_payload(rng, "docs/x")) for i in range(9000)]
        batch += [(f"misc/big{i}", random_payload(rng, "misc/x")) for i in range(300)]
        for write in (("put_many", batch), ("remove", "docs/big7"),
                      ("update", "body", "ΟΔΟΣ.Α", "big9")):
            run.apply(write)
        rows = 0
        for _ in range(24):
            check = random_check(rng)
            fault = run.check(check)
            assert fault is None, (check, fault)
            rows += answered(run, check)
        assert rows >= 12
    finally:
        run.close()
