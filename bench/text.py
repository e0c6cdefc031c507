"""BM25 full-text search: quorvel beside SQLite FTS5, bm25s and tantivy (when installed), on
the same generated documents and queries in one run.

100,000 short documents (a title and an abstract of generated words with a Zipf-like word
frequency) and 10,000 queries of two to four words. Every engine ranks by BM25 (k1 1.2, b 0.75)
and a query matches any of its words (FTS5 gets the words joined by OR). Prints indexing time
and queries per second of each engine and the ratios to ours.

Our side runs in the compiled driver bench/text_bench (built with -DQV_BUILD_BENCH=ON), which
also runs FTS5 through SQLite's C API, so that those two compare without an interpreter in
between; FTS5 is measured a second time through Python's sqlite3 module, as the Python-level
peer. The driver times ours twice: ranking every match, and the pruned top 10 that
bm25_search uses (a first pass that also works out each term's bounds, then a warm one); the
peers stop at the top 10. Our engine is also measured through Python (put_many into an
in-memory DB(), CREATE INDEX ... USING bm25, bm25_search top 10) beside tantivy's Python
package (an index in RAM).

What each timed side does: one thread, the index in memory and nothing on disk. Indexing
tokenizes and indexes every document's text (FTS5: INSERTs in one transaction; bm25s:
tokenize and index the whole list; ours through Python: put_many of JSON documents, then the
index). A query scores every document holding any of its words; the C++ driver's full
ranking ranks them all and reads its top 10, FTS5 orders by bm25() with LIMIT 10 through one
prepared statement, bm25s retrieves the top 10 of all queries in one batch call. Every engine
returns min(10, matches) documents per query, so the total of their top lists is the check:
it is printed for each engine, and the script stops with an error when one differs from ours.

After the timed rows, untimed for the build, the same documents go into a durable DB(path)
with the index, and the reopen times of that directory are printed (files loaded, paged,
rebuilt after a logged change).

    python3 bench/text.py [--docs N] [--queries N] [--driver PATH]

With --score-rows, only the SQL top 10 runs, through the module on one thread, over the first
40,000 documents (--score-docs) with a bm25 index: the bare `SELECT _key ... ORDER BY
BM25(body, q) DESC LIMIT 10` (the index's top-k search), the same with the score shown as a
column, and that again with `WHERE BM25(body, q) > 0`. Each row prints the mean time per query
(the best of three passes over --score-queries queries) and its ratio to the bare form
(within 2x is the aim). Checked: the three forms name the same documents for every query,
and the shown scores descend.
"""

import argparse
import json
import math
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import bench_common

VOCAB = 40000
TOP = 10


def find_driver(explicit):
    return bench_common.find_driver("text_bench", explicit)


def make_vocabulary(rng):
    syllables = ["ka", "lo", "mi", "ne", "ru", "ta", "so", "vi", "de", "ga", "po", "zu",
                 "shi", "bra", "tor", "len", "qua", "mor", "fin", "ex", "al", "ion", "ter", "ul"]
    words, seen = [], set()
    while len(words) < VOCAB:
        w = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def generate(n_docs, n_queries, seed=1401):
    rng = random.Random(seed)
    words = make_vocabulary(rng)
    weights = [1.0 / (rank + 1) ** 1.05 for rank in range(VOCAB)]
    cum = []
    total = 0.0
    for w in weights:
        total += w
        cum.append(total)
    docs = []
    for i in range(n_docs):
        title = rng.choices(words, cum_weights=cum, k=rng.randint(4, 10))
        abstract = rng.choices(words, cum_weights=cum, k=rng.randint(25, 60))
        text = " ".join(w.capitalize() if j == 0 else w for j, w in enumerate(title))
        text += ". " + " ".join(abstract) + "."
        docs.append((rng.getrandbits(64), text))
    # Query words are spread evenly over the logarithm of their rank, skipping the 50 most
    # frequent words as a stop list would.
    queries = []
    lo, hi = math.log(50), math.log(VOCAB)
    for _ in range(n_queries):
        k = rng.randint(2, 4)
        queries.append(" ".join(words[int(math.exp(rng.uniform(lo, hi)))] for _ in range(k)))
    return docs, queries


def run_fts5_python(docs, queries):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    t0 = time.perf_counter()
    with db:
        db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)",
                       ((i + 1, text) for i, (_, text) in enumerate(docs)))
    index_s = time.perf_counter() - t0
    sql = "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10"
    fts_queries = [" OR ".join(q.split()) for q in queries]
    hits = 0
    t0 = time.perf_counter()
    for q in fts_queries:
        hits += len(db.execute(sql, (q,)).fetchall())
    query_s = time.perf_counter() - t0
    return index_s, query_s, hits


def run_bm25s(docs, queries):
    try:
        import bm25s
    except ImportError:
        return None
    texts = [text for _, text in docs]
    t0 = time.perf_counter()
    tokens = bm25s.tokenize(texts, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(tokens, show_progress=False)
    index_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    q_tokens = bm25s.tokenize(queries, stopwords=None, show_progress=False)
    _, scores = retriever.retrieve(q_tokens, k=TOP, show_progress=False, n_threads=1)
    query_s = time.perf_counter() - t0
    # A top list is padded with unmatched documents where fewer than k match.
    return index_s, query_s, int((scores > 0).sum())


def run_tantivy(docs, queries):
    try:
        import tantivy
    except ImportError:
        return None
    builder = tantivy.SchemaBuilder()
    builder.add_unsigned_field("id", stored=True)
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    t0 = time.perf_counter()
    writer = index.writer(heap_size=256_000_000, num_threads=1)
    for doc_id, text in docs:
        writer.add_document(tantivy.Document(id=doc_id, body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    index_s = time.perf_counter() - t0
    searcher = index.searcher()
    hits = 0
    t0 = time.perf_counter()
    for q in queries:
        hits += len(searcher.search(index.parse_query(q, ["body"]), TOP).hits)
    query_s = time.perf_counter() - t0
    return index_s, query_s, hits


def run_quorvel_python(docs, queries, tmp):
    """Our engine through the module, as a caller uses it: put_many into DB(), CREATE INDEX
    ... USING bm25, bm25_search top 10; then, untimed, the same into a directory, whose
    reopen times follow."""
    from quorvel import DB
    pairs = [(f"docs/{i}", json.dumps({"_collection": "docs", "body": text}))
             for i, (_, text) in enumerate(docs)]
    t0 = time.perf_counter()
    db = DB()
    db.put_many(pairs)
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    index_s = time.perf_counter() - t0
    hits = 0
    t0 = time.perf_counter()
    for q in queries:
        hits += len(db.bm25_search("body", q, TOP))
    query_s = time.perf_counter() - t0
    db.close()
    path = os.path.join(tmp, "qv")
    db = DB(path)
    db.put_many(pairs)
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.compact()
    db.close()
    reopen = {}
    for label, opener in (("loaded", DB), ("paged", DB.open_paged)):
        t0 = time.perf_counter()
        opener(path).close()
        reopen[label] = time.perf_counter() - t0
    with DB(path) as d:  # one logged change: the next open rebuilds
        d.put("docs/extra", json.dumps({"_collection": "docs", "body": "extra words"}))
    t0 = time.perf_counter()
    DB(path).close()
    reopen["rebuilt"] = time.perf_counter() - t0
    return index_s, query_s, hits, reopen


def run_score_rows(n_docs, n_queries):
    """The SQL top 10 with and without its score shown, and with a BM25 threshold: mean ms per
    query of each form, best of three passes, on one thread."""
    from quorvel import DB
    docs, queries = generate(n_docs, n_queries)
    forms = [("bare top 10", "SELECT _key FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10"),
             ("score shown", "SELECT _key, BM25(body, $1) AS s FROM docs "
                             "ORDER BY BM25(body, $1) DESC LIMIT 10"),
             ("score, WHERE > 0", "SELECT _key, BM25(body, $1) AS s FROM docs WHERE "
                                  "BM25(body, $1) > 0 ORDER BY BM25(body, $1) DESC LIMIT 10")]
    with bench_common.query_threads(1), DB() as db:
        db.put_many([(f"docs/{i}", json.dumps({"_collection": "docs", "body": text}))
                     for i, (_, text) in enumerate(docs)])
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        answers = {}
        for name, sql in forms:
            answers[name] = [[h.slug for h in db.query(sql, [q])] for q in queries]
        for q in queries[:50]:
            shown = [json.loads(h.payload)["s"] for h in db.query(forms[1][1], [q])]
            if shown != sorted(shown, reverse=True):
                sys.exit(f"scores do not descend for {q!r}")
        # A query matching fewer than ten documents answers fewer under the threshold.
        for i, q in enumerate(queries):
            bare, scored, above = (answers[name][i] for name, _ in forms)
            if scored != bare or above != bare[:len(above)]:
                sys.exit(f"the forms disagree for {q!r}")
        times = []
        for name, sql in forms:
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                for q in queries:
                    db.query(sql, [q])
                best = min(best, (time.perf_counter() - t0) / len(queries))
            times.append((name, best))
    print(f"SQL top 10 over {n_docs} documents with a bm25 index, {len(queries)} queries, "
          f"one thread (QV_QUERY_THREADS=1), {os.cpu_count()} cores; checked: the same "
          "documents from every form, scores descending")
    print(f"{'form':<20}{'ms/query':>10}{'ratio to bare':>16}")
    for name, t in times:
        print(f"{name:<20}{t * 1000:>10.3f}{t / times[0][1]:>16.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--driver")
    ap.add_argument("--score-rows", action="store_true")
    ap.add_argument("--score-docs", type=int, default=40_000)
    ap.add_argument("--score-queries", type=int, default=2_000)
    args = ap.parse_args()
    if args.score_rows:
        run_score_rows(args.score_docs, args.score_queries)
        return

    driver = find_driver(args.driver)
    if driver is None:
        sys.exit("text_bench not found: build with -DQV_BUILD_BENCH=ON or pass --driver")
    docs, queries = generate(args.docs, args.queries)

    with tempfile.TemporaryDirectory() as tmp:
        corpus_path = os.path.join(tmp, "corpus.tsv")
        queries_path = os.path.join(tmp, "queries.txt")
        with open(corpus_path, "w", encoding="utf-8") as f:
            for doc_id, text in docs:
                f.write(f"{doc_id}\t{text}\n")
        with open(queries_path, "w", encoding="utf-8") as f:
            f.write("\n".join(queries) + "\n")
        out = subprocess.run([driver, corpus_path, queries_path], check=True,
                             capture_output=True, text=True).stdout
        py = run_quorvel_python(docs, queries, tmp)
    native = json.loads(out)

    # The pruned top 10 must name the same documents as the full ranking: the driver stops
    # otherwise, so its rows share the full ranking's check.
    ours_hits = native["ours_top_hits"]
    rows = [("quorvel (C++, all ranked)", native["ours_index_s"], native["ours_query_s"],
             ours_hits),
            ("quorvel (C++, top 10)", native["ours_index_s"], native["ours_top_first_s"],
             ours_hits),
            ("quorvel (C++, top 10 again)", native["ours_index_s"], native["ours_top_warm_s"],
             ours_hits),
            ("FTS5 (C API)", native["fts5_index_s"], native["fts5_query_s"],
             native["fts5_top_hits"])]
    rows.append(("FTS5 (sqlite3 module)",) + run_fts5_python(docs, queries))
    b = run_bm25s(docs, queries)
    if b is None:
        print("bm25s not installed: skipped")
    else:
        rows.append(("bm25s (batch, 1 thread)",) + b)
    t = run_tantivy(docs, queries)
    if t is None:
        print("tantivy not installed: skipped")
    else:
        rows.append(("tantivy (Python, 1 thread)",) + t)
    rows.append(("quorvel (Python)",) + py[:3])

    n_q = len(queries)
    ours_index, ours_query = rows[0][1], rows[0][2]
    print(f"{len(docs)} documents ({native['terms']} terms), {n_q} queries, "
          f"{os.cpu_count()} cores; mean matches per query {native['ours_mean_matches']:.0f}; "
          f"top-10 overlap with FTS5 {native['top10_overlap']:.2f}")
    print("threads: one on every side (ours in C++ and through Python, bm25s n_threads=1, "
          "tantivy num_threads=1); checked: every engine's top lists hold the same documents "
          "('top hits')")
    print(f"{'engine':<28}{'index s':>10}{'queries/s':>14}{'index ratio':>14}"
          f"{'qps ours/peer':>16}{'top hits':>12}")
    for name, index_s, query_s, hits in rows:
        qps = n_q / query_s
        print(f"{name:<28}{index_s:>10.3f}{qps:>14.0f}{index_s / ours_index:>14.2f}"
              f"{(n_q / ours_query) / qps:>16.2f}{hits:>12}")
    print("index ratio: peer's indexing time over ours; qps ours/peer: our queries per second "
          "over the peer's (above 1: ours is faster); top hits: the documents of every top list.")
    py_qps = n_q / py[1]
    for name, index_s, query_s, _ in rows:
        if name.startswith("tantivy"):
            print(f"quorvel (Python) / tantivy: {py_qps / (n_q / query_s):.2f}x queries per "
                  f"second, {index_s / py[0]:.2f}x indexing speed")
    print("reopen of the indexed directory: " +
          ", ".join(f"{k} {v:.3f} s" for k, v in py[3].items()))
    wrong = [f"{name}: {hits}" for name, _, _, hits in rows if hits != ours_hits]
    if wrong:
        sys.exit(f"top hits differ from ours ({ours_hits}): " + ", ".join(wrong))


if __name__ == "__main__":
    main()
