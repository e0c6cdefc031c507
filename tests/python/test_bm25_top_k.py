"""bm25_search's top k against an independent ranking of every match, on random corpora with
removals: the same documents, the same scores to the last bit, the same tie order."""
import json
import math
import random

from quorvel import DB


def reference(docs, query):
    """Okapi BM25 (k1 1.2, b 0.75) of every document holding a query word, best first, equal
    scores by ascending id. Words here are all lower-case and long enough to be tokens."""
    n = len(docs)
    total = sum(len(words) for words in docs.values())
    avgdl = total / n if n else 1.0
    terms = list(dict.fromkeys(query.split()))
    idf = {}
    for t in terms:
        df = sum(1 for words in docs.values() if t in words)
        idf[t] = max(0.0, math.log((n - df + 0.5) / (df + 0.5) + 1.0))
    hits = []
    for doc_id, words in docs.items():
        score, any_term = 0.0, False
        dl = float(len(words))
        for t in terms:
            tf = float(words.count(t))
            if tf == 0:
                continue
            any_term = True
            score += ((tf * 2.2) * idf[t]) / (((dl * 0.75) / avgdl + 0.25) * 1.2 + tf)
        if any_term:
            hits.append((doc_id, score))
    hits.sort(key=lambda h: (-h[1], h[0]))
    return hits


def test_top_k_equals_the_full_ranking_cut(tmp_path):
    rng = random.Random(3207)
    vocab = [f"wd{i}" for i in range(150)]
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    texts = {}
    with DB(str(tmp_path / "db")) as db:
        for i in range(1500):
            texts[f"docs/{i:05d}"] = rng.choices(vocab, weights=weights, k=rng.randint(0, 25))
        db.put_many([(slug, json.dumps({"_collection": "docs", "body": " ".join(words)}))
                     for slug, words in texts.items()])
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        for slug in rng.sample(sorted(texts), 400):
            db.remove(slug)
            del texts[slug]
        # The engine breaks ties by its internal ids, which the reference cannot see: every
        # match ranked (a top_k beyond the matches leaves nothing to prune) is checked against
        # the reference by scores and by the slugs of each score, and each cut must be its
        # prefix exactly.
        for _ in range(80):
            query = " ".join(rng.choices(vocab, k=rng.randint(1, 5)))
            want = reference(texts, query)
            every = db.bm25_search("body", query, 10**6)
            assert [score for _, score in every] == [score for _, score in want], query
            by_score = {}
            for slug, score in want:
                by_score.setdefault(score, set()).add(slug)
            for slug, score in every:
                assert slug in by_score[score], (query, slug)
            for k in rng.sample([1, 2, 3, 10, 50, 400], 3):
                assert db.bm25_search("body", query, k) == every[:k], (query, k)


def test_sql_order_by_bm25_with_a_limit_is_the_full_ranking_cut():
    """ORDER BY BM25(...) DESC with LIMIT (and OFFSET, and other conditions) takes the index's
    top-k road; without a LIMIT every document is ranked. Each cut must be the full ranking's
    prefix: equal scores (repeated texts) in member order, then the unmatched documents in
    member order, and documents of another collection sharing the field left out."""
    rng = random.Random(4911)
    vocab = [f"wd{i}" for i in range(40)]
    with DB() as db:
        texts = [" ".join(rng.choices(vocab, k=rng.randint(1, 8))) for _ in range(60)]
        rows = []
        for i in range(300):
            # Many repeated texts: their scores tie exactly.
            body = rng.choice(texts) if rng.random() < 0.7 else "plain words only"
            rows.append((f"docs/{rng.getrandbits(40):011x}",
                         json.dumps({"_collection": "docs", "body": body, "g": i % 3})))
        rows += [(f"other/{i}", json.dumps({"_collection": "other", "body": texts[i]}))
                 for i in range(20)]
        db.put_many(rows)
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        for _ in range(60):
            q = " ".join(rng.choices(vocab, k=rng.randint(1, 3)))
            where = rng.choice(["", "WHERE g = 1", "WHERE g < 2 AND g > 0"])
            full = [h.slug for h in db.query(
                f"SELECT _key FROM docs {where} ORDER BY BM25(body, $1) DESC", [q])]
            for k, off in [(1, 0), (3, 0), (10, 2), (40, 0), (250, 30), (400, 0)]:
                got = [h.slug for h in db.query(
                    f"SELECT _key FROM docs {where} ORDER BY BM25(body, $1) DESC "
                    f"LIMIT {k} OFFSET {off}", [q])]
                assert got == full[off:off + k], (q, where, k, off)


def test_scores_shown_beside_the_top_k_and_folded_filters_are_the_full_rankings(tmp_path):
    """The score columns of a top-k select (the ranking's own scores) and a BM25 threshold on
    the sort's terms (answered by that ranking) give the rows and scores of the same select
    without a LIMIT, which filters and ranks every match and scores from the whole ranking;
    live and reopened, with a threshold the ranking cannot take (below 0, other terms) too."""
    rng = random.Random(5309)
    vocab = [f"wd{i}" for i in range(40)]
    wheres = ["", "WHERE BM25(body, $1) > 0", "WHERE BM25(body, $1) > 1.5",
              "WHERE g = 1 AND BM25(body, $1) > 0", "WHERE BM25(body, $1) > 0 AND g < 2",
              "WHERE BM25(body, $1) > -1", "WHERE BM25(body, 'wd1 wd2') > 0.5",
              "WHERE BM25(body, $1) > 0 AND BM25(body, $1) > 2"]
    columns = ("_key, BM25(body, $1) AS s, BM25_NORM(body, $1) AS m, "
               "BM25(body, $1) * 2 + BM25(body, 'wd3') AS t")

    def check(db):
        for _ in range(15):
            q = " ".join(rng.choices(vocab, k=rng.randint(1, 3)))
            for where in wheres:
                full = [h.payload for h in db.query(
                    f"SELECT {columns} FROM docs {where} ORDER BY BM25(body, $1) DESC", [q])]
                assert full == sorted(full, key=lambda p: -json.loads(p)["s"])
                for k, off in [(1, 0), (10, 0), (10, 5), (400, 0)]:
                    got = [h.payload for h in db.query(
                        f"SELECT {columns} FROM docs {where} ORDER BY BM25(body, $1) DESC "
                        f"LIMIT {k} OFFSET {off}", [q])]
                    assert got == full[off:off + k], (q, where, k, off)

    path = str(tmp_path / "db")
    with DB(path) as db:
        texts = [" ".join(rng.choices(vocab, k=rng.randint(1, 8))) for _ in range(60)]
        db.put_many([(f"docs/{rng.getrandbits(40):011x}",
                      json.dumps({"_collection": "docs", "g": i % 3, "body": rng.choice(texts)
                                  if rng.random() < 0.7 else "plain words only"}))
                     for i in range(300)])
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        check(db)
    with DB(path) as db:
        check(db)
