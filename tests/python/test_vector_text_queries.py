"""Vector and text answers through SQL with declared indexes: VECTOR_NEAR nearest first
before and after CREATE INDEX ... USING hnsw, across reopen and checkpoint and with live
puts; ORDER BY the vector scores; BM25 and SEARCH with their indexes and without them."""
import json
import math
import random

import pytest

from quorvel import DB


def cosine_distance(q, v):
    n = min(len(q), len(v))
    dot = sum(q[i] * v[i] for i in range(n))
    nq = math.sqrt(sum(q[i] * q[i] for i in range(n)))
    nv = math.sqrt(sum(v[i] * v[i] for i in range(n)))
    if nq == 0 or nv == 0:
        return 1.0
    return 1.0 - max(-1.0, min(1.0, dot / (nq * nv)))


def exact(vectors, q, k, distance=cosine_distance):
    return [s for s, _ in sorted(vectors.items(), key=lambda kv: distance(q, kv[1]))[:k]]


def near(db, q, k):
    text = ", ".join(repr(x) for x in q)
    return [h.slug for h in db.query(f"SELECT * FROM v WHERE VECTOR_NEAR(emb, [{text}], {k})")]


def load_vectors(db, n, dim, seed):
    rng = random.Random(seed)
    vectors = {}
    for i in range(n):
        slug = f"v/{i}"
        vec = [rng.gauss(0, 1) for _ in range(dim)]
        db.put(slug, json.dumps({"_collection": "v", "n": i}))
        db.put_vector(slug, "emb", vec)
        vectors[slug] = db.get_vector(slug, "emb")  # as stored, in f32
    return vectors


def test_vector_near_is_nearest_first_through_every_way(tmp_path):
    path = str(tmp_path / "db")
    rng = random.Random(5)
    queries = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(5)]
    with DB(path) as db:
        vectors = load_vectors(db, 300, 8, 4)
        want = [exact(vectors, q, 10) for q in queries]
        assert [near(db, q, 10) for q in queries] == want  # exact scan, no index yet
        assert db.execute("CREATE INDEX ON v USING hnsw (emb)") == 1
        # A breadth past the node count makes the graph's answer the exact one.
        db.set_hnsw_ef_search(1000)
        assert [near(db, q, 10) for q in queries] == want
        db.set_hnsw_ef_search(None)
        got = [near(db, q, 10) for q in queries]
        hits = sum(len(set(g) & set(w)) for g, w in zip(got, want))
        assert hits >= 0.95 * 50
        # A live put into the declared field is found at once.
        db.put("v/new", json.dumps({"_collection": "v", "n": -1}))
        db.put_vector("v/new", "emb", queries[0])
        assert near(db, queries[0], 1) == ["v/new"]
        db.remove("v/new")
        assert "v/new" not in near(db, queries[0], 10)
    # Reopened from the log (graph rebuilt), then from a checkpoint (graph from the snapshot).
    for step in ("reopen", "checkpoint"):
        with DB(path) as db:
            db.set_hnsw_ef_search(1000)
            assert [near(db, q, 10) for q in queries] == want, step
            db.compact()
    # Dropping the declaration leaves the exact scan, which still answers.
    with DB(path) as db:
        assert db.execute("DROP INDEX ON v USING hnsw (emb)") == 1
        assert [near(db, q, 10) for q in queries] == want


def test_vector_near_edges_with_an_index():
    db = DB()
    vectors = load_vectors(db, 40, 4, 9)
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(10**12)  # a huge breadth is cut to the node count
    q = [0.5, -1.0, 0.25, 2.0]
    assert near(db, q, 40) == exact(vectors, q, 40)
    # Shorter and longer queries are refused, as put_vector refuses such vectors.
    for other in (q[:2], q + [9.0, 9.0]):
        with pytest.raises(OSError, match=f"^vector has {len(other)} components; this field's "
                                          "vectors have 4$"):
            near(db, other, 5)
    assert near(db, q, 0) == []
    assert db.query("SELECT * FROM v WHERE VECTOR_NEAR(nothing, [1.0, 0.0], 3)") == []


@pytest.mark.parametrize("score, distance, direction", [
    ("VECTOR_L2", lambda q, v: sum((a - b) ** 2 for a, b in zip(q, v)), "ASC"),
    ("VECTOR_COSINE", lambda q, v: -(1 - cosine_distance(q, v)), "DESC"),
    ("VECTOR_DOT", lambda q, v: -sum(a * b for a, b in zip(q, v)), "DESC"),
])
def test_order_by_vector_scores(score, distance, direction):
    db = DB()
    vectors = load_vectors(db, 30, 3, 13)
    q = [1.0, -0.5, 0.25]
    hits = db.query(f"SELECT * FROM v ORDER BY {score}(emb, [1.0, -0.5, 0.25]) {direction}")
    assert [h.slug for h in hits] == exact(vectors, q, 30, distance)


@pytest.fixture
def texts():
    db = DB()
    docs = {"a": "the quick brown fox", "b": "lazy dog sleeps", "c": "quick quick fox jumps",
            "d": "a fox", "e": "quickly away"}
    for key, body in docs.items():
        db.put(f"c/{key}", json.dumps({"_collection": "c", "_key": key, "body": body}))
    db.put("o/x", json.dumps({"_collection": "o", "_key": "x", "body": "quick fox"}))
    yield db
    db.close()


def slugs(hits):
    return [h.slug for h in hits]


def test_bm25_with_a_declared_index(texts):
    assert texts.execute("CREATE INDEX ON c USING bm25 (body)") == 1
    assert sorted(slugs(texts.query("SELECT * FROM c WHERE BM25(body, 'fox') > 0"))) == [
        "c/a", "c/c", "c/d"]
    # The index is the field's, whatever the collection; the query keeps to its table.
    ranked = [k for k, _ in texts.bm25_search("body", "quick", 10)]
    assert "o/x" in ranked
    assert [k for k in ranked if k.startswith("c/")][:2] == ["c/c", "c/a"]
    assert slugs(texts.query("SELECT * FROM c ORDER BY BM25(body, 'quick') DESC"))[:2] == [
        "c/c", "c/a"]
    # Every document of the set gets its score: those without the term read 0.
    rows = texts.query("SELECT _key, BM25(body, 'quick') AS s FROM c ORDER BY s DESC")
    scores = {json.loads(h.payload)["_key"]: json.loads(h.payload)["s"] for h in rows}
    assert scores["c"] > scores["a"] > 0 and scores["b"] == scores["d"] == scores["e"] == 0
    # A threshold above every score selects nothing.
    assert texts.query("SELECT * FROM c WHERE BM25(body, 'quick') > 100") == []
    assert texts.execute("DROP INDEX ON c USING bm25 (body)") == 1
    assert texts.query("SELECT * FROM c WHERE BM25(body, 'fox') > 0") == []


@pytest.mark.parametrize("query, want", [
    ("quick", ["c/a", "c/c"]),
    ("quick fox", ["c/a", "c/c"]),   # every term must match
    ("quikk", ["c/a", "c/c"]),       # one typo allowed for a five-byte term
    ("quick dog", []),
    ("", []),                        # no terms: nothing
])
def test_search_with_a_declared_index(texts, query, want):
    assert texts.query(f"SELECT * FROM c WHERE SEARCH('{query}')") == []
    assert texts.execute("CREATE INDEX ON c USING search (body)") == 1
    assert sorted(slugs(texts.query(f"SELECT * FROM c WHERE SEARCH('{query}')"))) == want
    texts.execute("DROP INDEX ON c USING search (body)")
    assert texts.query(f"SELECT * FROM c WHERE SEARCH('{query}')") == []


@pytest.mark.parametrize("sql, want, want_e", [
    # Every Vector column of the table joins the rows whose document holds a vector.
    ("SELECT * FROM t ORDER BY name", [[0.5, 2.0], [1.0, 0.0], None], []),
    ("SELECT name, emb FROM t ORDER BY name", [[0.5, 2.0], [1.0, 0.0], None], []),
    # Only columns the select shows: not an unselected one; an aliased one under its alias.
    ("SELECT name FROM t ORDER BY name", [None, None, None], []),
    ("SELECT name, emb AS e FROM t ORDER BY name", [None, None, None], [[0.5, 2.0], [1.0, 0.0]]),
])
def test_vector_columns_join_the_rows(sql, want, want_e):
    db = DB()
    db.execute("CREATE TABLE t (name TEXT, emb VECTOR)")
    db.execute("INSERT INTO t (_key, name, emb) VALUES ('a', 'x', [0.5, 2]), ('b', 'y', [1, 0])")
    db.execute("INSERT INTO t (_key, name) VALUES ('c', 'z')")
    db.put_vector("other/d", "emb", [3.0, 3.0])  # a document outside the table
    rows = [json.loads(h.payload) for h in db.query(sql)]
    assert [r.get("emb") for r in rows] == want
    assert [r.get("e") for r in rows if "e" in r] == want_e


def test_vector_literals_in_the_text_read_as_the_bound_vector():
    db = DB()
    load_vectors(db, 60, 3, 12)
    bound = [-1.0, 2.5, 3.0]
    for text in ("[-1, 2.5, 3]", "[ -1.0 ,2.50,, 3 ]", "[\n-1;2.5\t3]", "[-1, 2.5, 3, ]"):
        for sql in ("SELECT * FROM v WHERE VECTOR_NEAR(emb, {}, 7)",
                    "SELECT * FROM v ORDER BY emb <=> {} LIMIT 7",
                    "SELECT * FROM v ORDER BY VECTOR_COSINE(emb, {}) DESC LIMIT 7"):
            got = [h.slug for h in db.query(sql.format(text))]
            assert got == [h.slug for h in db.query(sql.format("$1"), [bound])], (text, sql)
            assert len(got) == 7
    with pytest.raises(OSError, match=r"expected number or \], got `Ident\(\"x\"\)`"):
        db.query("SELECT * FROM v WHERE VECTOR_NEAR(emb, [1, x], 3)")


def test_a_vector_parameter_run_again_and_again_answers_as_its_text():
    """A text run with new parameters is kept from its second run on: each run must still bind
    its own vector (and other values), and a value of the wrong type is refused as before."""
    db = DB()
    vectors = load_vectors(db, 200, 6, 11)
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(1000)
    rng = random.Random(12)
    queries = [[rng.gauss(0, 1) for _ in range(6)] for _ in range(6)]
    sql = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 4)"
    with_filter = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3) AND n < $2"
    for _ in range(3):
        for q in queries:
            assert [h.slug for h in db.query(sql, [q])] == exact(vectors, q, 4)
            for cut in (50, 150):
                pool = {s: v for s, v in vectors.items() if int(s[2:]) < cut}
                got = [h.slug for h in db.query(with_filter, [q, cut])]
                assert got == exact(pool, q, 3)
        # An integer vector and a short one are vectors too.
        assert [h.slug for h in db.query(sql, [[1, 0, 2, 0, 0, 1]])] == exact(
            vectors, [1, 0, 2, 0, 0, 1], 4)
        for bad in ("text", [1, "x"], None, 3, [1, None]):
            with pytest.raises(Exception, match=r"parameter \$1: expected array of numbers"):
                db.query(sql, [bad])


class F(float):
    """A float subclass: the list holding it is read by the general conversion."""


def test_a_vector_parameter_read_from_its_list_answers_as_the_general_conversion():
    """A parameter list that is one list of plain finite floats binds its vector without the
    general conversion, once its text is kept. Every other list, element or text must still
    answer (rows or error) as the general conversion of the same values does; a tuple holding
    the same items never takes the short road, so it is the reference."""
    import numpy as np  # installed with the test packages: missing is a failure, not a skip
    db = DB()
    vectors = load_vectors(db, 120, 6, 31)
    db.put("w/1", json.dumps({"_collection": "w", "arr": [0.1, 0.25]}))
    db.put("w/2", json.dumps({"_collection": "w", "arr": [0.10000000149011612, 0.25]}))
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(1000)
    q = [0.3, -1.25, 2.0, 0.1, -0.7, 1.5]
    numbers = "parameter $1: expected array of numbers"
    f32 = "vector components must be finite numbers"  # put_vector's refusal

    def width(n):
        return f"vector has {n} components; this field's vectors have 6"

    # (value, the refusal a vector query gives it, or None where it answers with rows). The
    # reference is the tuple's answer, so each refusal is named here: the same error on every
    # road must be the one the value deserves, and the answering cases must answer.
    cases = [
        (q, None),
        ([1, 0, 2, 0, 0, 1], None),                       # integers
        ([0.3, -1.25, 2, 0.1, -0.7, 1.5], None),          # one integer among the floats
        ([F(x) for x in q], None),                        # float subclass
        ([True, 0.5, 0.5, 0.5, 0.5, 0.5], numbers),       # a boolean element
        (list(np.array(q, dtype=np.float32)), None),      # numpy scalars
        (np.array(q, dtype=np.float32), None),            # numpy arrays
        (np.array(q), None),
        (np.array(q * 2)[::2], None),                     # not contiguous
        (np.array(q, dtype=np.float16), None),
        (np.array([1, 0, 2, 0, 0, 1]), None),
        (np.array([[0.3, -1.25, 2.0], [0.1, -0.7, 1.5]]), numbers),
        (np.array([float("nan")] + q[1:]), f32),
        (np.array(q[:2]), width(2)),
        (q[:3], width(3)),                                # shorter than the stored vectors
        (q * 20_000, width(120_000)),                     # far longer
        ([1e300] + q[1:], f32),                           # beyond f32: an infinity
        ([float("nan")] + q[1:], f32),
        ([float("inf")] + q[1:], f32),
        ([], width(0)),
        ([0.5, "x"], numbers),
        ([0.1, 0.25], width(2)),                          # w/1's array, not w/2's f32 one
    ]
    texts = ("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 4)",
             "SELECT * FROM v WHERE n < 60 AND VECTOR_NEAR(emb, $1, 3)",
             "SELECT _key FROM w WHERE arr = $1")  # not a vector: the numbers stay f64

    def answer(run):
        try:
            return [(h.slug, h.payload) for h in run()], None
        except Exception as e:  # noqa: BLE001 - the error is the answer compared
            return None, f"{type(e).__name__}: {e}"

    for sql in texts:
        stmt = db.prepare(sql)
        for _ in range(3):  # the first runs keep the text; the later ones bind into it
            for v, refusal in cases:
                want = answer(lambda: db.query(sql, (tuple(v),)))
                if sql == texts[2]:
                    # Any value compares with the array, and matches it or not.
                    assert want[1] is None, (sql, v, want)
                elif refusal is None:
                    assert want[1] is None and want[0], (sql, v, want)
                else:
                    assert want == (None, f"OSError: {refusal}"), (sql, v)
                assert answer(lambda: db.query(sql, [v])) == want, (sql, v)
                assert answer(lambda: db.query(sql, (v,))) == want, (sql, v)
                assert answer(lambda: db.query_prepared(stmt, [v])) == want, (sql, v)
    assert [h.slug for h in db.query(texts[0], [q])] == exact(vectors, q, 4)
    assert [h.slug for h in db.query(texts[2], [[0.1, 0.25]])] == ["w/1"]
    with pytest.raises(OSError, match="vector components must be finite numbers"):
        db.query(texts[0], [[float("nan")] + q[1:]])


def test_texts_that_differ_only_in_their_vector_answer_as_each_parsed_alone():
    """A loop writing each query vector into its text: from the second text of one shape on,
    the literal is bound into the kept compile. Every text must answer as it does parsed on
    its own (a text run with a parameter list, even empty, is parsed apart), errors included,
    and as the exact ranking of its own vector."""
    db = DB()
    vectors = load_vectors(db, 150, 4, 21)
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(1000)
    rng = random.Random(22)
    shapes = ("SELECT _key FROM v WHERE VECTOR_NEAR(emb, {}, 5)",
              "SELECT * FROM v WHERE n < 100 AND VECTOR_NEAR(emb,{} ,3) -- ]",
              "/* [ */ select _key from v where vector_near( emb , {}, 4) and _key != ']'")
    spacing = (", ", ",", " , ", ",\n", "\t,")

    def answer(sql, params=None):
        try:
            hits = db.query(sql) if params is None else db.query(sql, params)
            return [h.slug for h in hits], None
        except Exception as e:  # noqa: BLE001 - the error is the answer compared
            return None, str(e)

    tally = {"malformed": 0, "wrong width": 0, "answered": 0}
    for _ in range(300):
        shape = rng.choice(shapes)
        q = [round(rng.uniform(-3, 3), rng.randint(0, 7)) for _ in range(rng.choice((4, 4, 4, 2, 6)))]
        literal = "[" + rng.choice(spacing).join(repr(x) for x in q) + "]"
        odd = rng.random()
        if odd < 0.1:
            literal = literal.replace(",", ", /* c */", 1)
        elif odd < 0.15:
            literal = literal[:-1]  # unterminated
        elif odd < 0.2:
            literal = literal.replace(",", ", x", 1)
        elif odd < 0.25:
            literal = "[]"
        sql = shape.format(literal)
        got = answer(sql)
        assert got == answer(sql, []), sql
        # Refusing alike is no agreement: a malformed literal must be refused, and a
        # well-formed one answers unless its width is not the field's.
        if 0.1 <= odd < 0.25:
            assert got[1] is not None, sql
            tally["malformed"] += 1
        elif len(q) != 4:
            assert got == (None, f"vector has {len(q)} components; this field's vectors have 4"), sql
            tally["wrong width"] += 1
        else:
            assert got[1] is None and got[0], (sql, got)
            tally["answered"] += 1
            if "n < 100" not in sql:
                k = int(sql.rsplit(",", 1)[1].split(")")[0])
                assert got == (exact(vectors, q, k), None), sql
    # A floor, not a target: the seed answers about 155 of its 300 texts.
    assert tally["answered"] >= 100, tally


def test_a_kept_vector_query_answers_as_a_fresh_compile_after_every_change():
    """A text run again and again keeps one compiled pipeline per thread and writes each run's
    vector into it. The pipeline is the text's alone: an index made or dropped, a breadth set,
    documents added or removed in the collection and beside it, a vector of another length or
    another database between two runs must answer exactly as a text compiled afresh (one never
    run before, so not kept) does, through the $1 road and the literal road alike."""
    db = DB()
    load_vectors(db, 300, 5, 41)
    rng = random.Random(42)
    queries = [[rng.gauss(0, 1) for _ in range(5)] for _ in range(3)]
    param_sql = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 6)"
    text_sql = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, {}, 6)"
    fresh = iter(range(10**9))

    def literal(q):
        return "[" + ", ".join(repr(x) for x in q) + "]"

    def check(d, q, what):
        want = [h.slug for h in d.query(f"{param_sql} -- fresh {next(fresh)}", [q])]
        assert want, what
        for _ in range(3):  # the first runs keep the text; the later ones run the kept pipeline
            assert [h.slug for h in d.query(param_sql, [q])] == want, what
            assert [h.slug for h in d.query(text_sql.format(literal(q)))] == want, what

    def check_all(d, what):
        for q in queries:
            check(d, q, what)

    def check_refused(d, q, what):
        message = f"vector has {len(q)} components; this field's vectors have 5"
        for _ in range(3):
            for run in (lambda: d.query(param_sql, [q]),
                        lambda: d.query(text_sql.format(literal(q)))):
                with pytest.raises(OSError) as err:
                    run()
                assert str(err.value) == message, what

    check_all(db, "no index")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    check_all(db, "index made")
    for ef in (1, 40, None):
        db.set_hnsw_ef_search(ef)
        check_all(db, f"ef {ef}")
    # Documents of another collection beside v's in the same field: the collection filter
    # decides, and the graph now holds more than v's members.
    for i in range(200):
        db.put(f"w/{i}", json.dumps({"_collection": "w"}))
        db.put_vector(f"w/{i}", "emb", [rng.gauss(0, 1) for _ in range(5)])
    check_all(db, "another collection")
    for slug in [h.slug for h in db.query(param_sql, [queries[0]])][:3]:
        db.remove(slug)
    check_all(db, "nearest removed")
    check_refused(db, queries[0][:3], "a shorter vector")
    check_refused(db, queries[1] + [0.5], "a longer vector")
    check_all(db, "after the refusals")
    db.execute("DROP INDEX ON v USING hnsw (emb)")
    check_all(db, "index dropped")
    other = DB()
    load_vectors(other, 50, 5, 43)
    check_all(other, "another database")
    check_all(db, "back to the first")


def test_prepared_vector_queries_keep_their_own_pipelines():
    """Each prepared statement run with a vector keeps its own bound pipeline on the thread:
    statements of other breadths and texts run between its runs, more of them than the thread
    keeps, and a statement made again for the same text, never take each other's."""
    db = DB()
    vectors = load_vectors(db, 80, 4, 51)
    rng = random.Random(52)
    stmts = [(k, db.prepare(f"SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, {k})"))
             for k in range(1, 41)]
    for _ in range(3):
        rng.shuffle(stmts)
        for k, stmt in stmts:
            q = [rng.gauss(0, 1) for _ in range(4)]
            got = [h.slug for h in db.query_prepared(stmt, [q])]
            assert got == exact(vectors, q, k), k
    again = db.prepare("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 3)")
    q = [rng.gauss(0, 1) for _ in range(4)]
    assert [h.slug for h in db.query_prepared(again, [q])] == exact(vectors, q, 3)


def test_the_rows_of_a_nearest_vector_query_are_those_of_each_document():
    """The rows of a VECTOR_NEAR query are built from the nodes its search found in its
    collection: each hit's payload must be exactly what its stored document gives, for plain
    members and whole documents, with a limit or offset after the search, with a filter
    beside the collection's, once a document has moved to another collection, and after more
    texts than the thread keeps have pushed a kept text out and back."""
    # Enough documents that the graph search, not the exact ranking of the collection,
    # answers at this breadth.
    db = DB()
    rng = random.Random(61)
    for i in range(800):
        doc = {"_collection": "v", "n": i, "name": f"d{i}", "tags": ["a", i % 3]}
        if i % 5 == 0:
            del doc["name"]  # a member some rows lack
        db.put(f"v/{i}", json.dumps(doc))
        db.put_vector(f"v/{i}", "emb", [rng.gauss(0, 1) for _ in range(6)])
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(10)
    queries = [[rng.gauss(0, 1) for _ in range(6)] for _ in range(4)]

    def member_row(slug, names):
        doc = json.loads(db.get(slug))
        return {n: doc[n] for n in names if n in doc}

    # The filter beside the collection's makes the search check each hit apart from its
    # rows: its answer is the reference the others' slugs are cut from.
    reference = "SELECT name FROM v WHERE VECTOR_NEAR(emb, $1, 7) AND n >= 0"
    shapes = [
        ("SELECT name FROM v WHERE VECTOR_NEAR(emb, $1, 7)", ["name"], slice(None)),
        ("SELECT n, name FROM v WHERE VECTOR_NEAR(emb, $1, 7) LIMIT 3", ["n", "name"],
         slice(3)),
        ("SELECT tags FROM v WHERE VECTOR_NEAR(emb, $1, 7) OFFSET 2", ["tags"], slice(2, None)),
        ("SELECT * FROM v WHERE VECTOR_NEAR(emb, $1, 7)", None, slice(None)),
        (reference, ["name"], slice(None)),
    ]

    def check(what):
        for sql, names, cut in shapes:
            for q in queries:
                want = [h.slug for h in db.query(reference, [q])]
                assert len(want) == 7, what
                for _ in range(3):  # the first runs keep the text; the later run it kept
                    hits = db.query(sql, [q])
                    assert [h.slug for h in hits] == want[cut], (what, sql)
                    for h in hits:
                        assert json.loads(db.get(h.slug))["_collection"] == "v", (what, sql)
                        if names is None:
                            assert h.payload == json.dumps(json.loads(db.get(h.slug)),
                                                           separators=(",", ":"),
                                                           sort_keys=True), (what, sql)
                        else:
                            assert json.loads(h.payload) == member_row(h.slug, names), (what, sql)

    check("as put")
    # The nearest documents move to another collection: the search still finds them, and
    # the collection check must drop them rather than build their rows.
    moved = [h.slug for h in db.query(shapes[0][0], [queries[0]])][:3]
    for slug in moved:
        doc = json.loads(db.get(slug))
        doc["_collection"] = "w"
        db.put(slug, json.dumps(doc))
    check("moved")
    assert not set(moved) & {h.slug for h in db.query(shapes[0][0], [queries[0]])}
    # More texts than the thread keeps, each kept, then the first shapes again.
    for k in range(40):
        for _ in range(2):
            db.query(f"SELECT n FROM v WHERE VECTOR_NEAR(emb, $1, {k + 1})", [queries[1]])
    check("after other texts")


# A query vector is held to its field as put_vector holds a stored one: another length, or a
# component beyond the 32-bit float range, is refused on every road a vector reaches a query.
VECTOR_SHAPES = [
    "SELECT * FROM d WHERE VECTOR_NEAR(e, {v}, 1)",
    "SELECT * FROM d WHERE n >= 0 AND VECTOR_NEAR(e, {v}, 2)",
    "SELECT * FROM d ORDER BY VECTOR_L2(e, {v}) LIMIT 2",
    "SELECT * FROM d ORDER BY e <-> {v}",
    "SELECT n, VECTOR_COSINE(e, {v}) AS s FROM d WHERE n = 0",
    "SELECT a FROM MATCH (a:d) ORDER BY VECTOR_DOT(a.e, {v})",
]


def vector_roads(db, shape, q):
    """Each road's answer for the query vector q, or the text of its refusal."""
    import numpy as np  # installed with the test packages: missing is a failure, not a skip
    # Written out in full: SQL text has no exponent.
    literal = "[" + ", ".join(f"{x:f}" for x in q) + "]"
    param = shape.format(v="$1")
    prepared = db.prepare(param)
    runs = {
        "literal": lambda: db.query(shape.format(v=literal)),
        "list": lambda: db.query(param, [list(q)]),
        "numpy64": lambda: db.query(param, [np.array(q, dtype=np.float64)]),
        "prepared": lambda: db.query_prepared(prepared, [list(q)]),
    }
    if all(abs(x) < 3e38 for x in q):  # what a float32 array can hold
        runs["numpy32"] = lambda: db.query(param, [np.array(q, dtype=np.float32)])
    out = {}
    for road, run in runs.items():
        # Three runs: the second and later take the kept compiles and text shapes.
        for _ in range(3):
            try:
                out[road] = [h.slug for h in run()]
            except OSError as e:
                out[road] = str(e)
    return out


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("shape", VECTOR_SHAPES)
def test_a_query_vector_must_fit_its_field(shape, indexed):
    db = DB()
    for i, v in enumerate([[1.0, 0.0], [0.0, 1.0], [0.6, 0.8]]):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "n": i}))
        db.put_vector(f"d/{i}", "e", v)
    if indexed:
        db.execute("CREATE INDEX ON d USING hnsw (e)")
    # A fitting vector answers on every road first, so the kept shapes hold 2 components.
    fits = vector_roads(db, shape, [1.0, 0.0])
    assert all(isinstance(a, list) and a for a in fits.values()), fits
    for q in ([1.0, 0.0, 0.0, 0.0], [1.0, 0.0, 5.0], [1.0]):
        want = f"vector has {len(q)} components; this field's vectors have 2"
        assert vector_roads(db, shape, q) == dict.fromkeys(fits, want)
    beyond = "vector components must be finite numbers"
    got = vector_roads(db, shape, [1e39, 0.0])
    assert got == dict.fromkeys(("literal", "list", "numpy64", "prepared"), beyond)
    # The refusals changed nothing: the fitting vector still answers alike.
    assert vector_roads(db, shape, [1.0, 0.0]) == fits


# Each road a SELECT over a declared table can take to its rows: the row of a document must be
# the one the plain scan gives for it, declared Vector column included.
ROW_ROADS = [
    "SELECT * FROM t WHERE name = 'x' OR name = 'z'",
    "SELECT * FROM t WHERE _key = 'a'",
    "SELECT * FROM t WHERE _key = 'c'",
    "SELECT * FROM t WHERE _key IN ('a', 'b', 'c')",
    "SELECT * FROM t WHERE _key = 'b' AND n = 2",
    "SELECT * FROM t WHERE n = 2",
    "SELECT * FROM t WHERE name = 'y'",
    "SELECT * FROM t ORDER BY n DESC LIMIT 2",
    "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1.0, 0.1], 2)",
    "SELECT * FROM t WHERE VECTOR_NEAR(emb, [1.0, 0.1], 2) AND n > 1",
    "SELECT * FROM t ORDER BY emb <=> [0.0, 1.0] LIMIT 2",
    "SELECT * FROM t ORDER BY VECTOR_COSINE(emb, [1.0, 0.0]) DESC LIMIT 2",
    "SELECT * FROM t WHERE SEARCH('fox')",
    "SELECT * FROM t ORDER BY BM25(body, 'fox') DESC LIMIT 2",
    "SELECT * FROM t WHERE ST_DWITHIN(geometry, POINT(0.1 41.5), 20000)",
    "SELECT * FROM t ORDER BY ST_DISTANCE(geometry, POINT(0.3 41.5)) ASC LIMIT 2",
    "SELECT * FROM t WHERE ST_INTERSECTS(geometry, POLYGON((0 41, 0.25 41, 0.25 42, 0 42, 0 41)))",
    "SELECT * FROM t LIMIT 2 OFFSET 1",
]
# A Select that names columns: the vector joins the rows that name it, on every road, and no
# other.
COLUMN_ROADS = [
    ("SELECT name, emb FROM t", "WHERE _key = 'a'"),
    ("SELECT name, emb FROM t", "WHERE _key IN ('a', 'b')"),
    ("SELECT name, emb FROM t", "WHERE VECTOR_NEAR(emb, [0.0, 1.0], 1)"),
    ("SELECT name, emb FROM t", "WHERE ST_DWITHIN(geometry, POINT(0.2 41.5), 5000)"),
    ("SELECT name, emb FROM t", "WHERE n = 1"),
    ("SELECT name, emb FROM t", "ORDER BY n DESC LIMIT 2"),
    ("SELECT emb, name FROM t", "WHERE _key = 'b'"),
    ("SELECT name FROM t", "WHERE _key = 'a'"),
    ("SELECT name FROM t", "WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)"),
    ("SELECT emb AS e FROM t", "WHERE _key = 'a'"),
]
ROAD_INDEXES = ["btree (n)", "hash (name)", "hnsw (emb)", "spatial (geometry)", "bm25 (body)"]


def fill_vector_table(db):
    db.execute("CREATE TABLE t (name TEXT, body TEXT, n INTEGER, emb VECTOR)")
    docs = (("a", "x", "red fox", 1, 0.1, [1.0, 0.0]), ("b", "y", "blue fox", 2, 0.2, [0.0, 1.0]),
            ("c", "z", "grey owl", 3, 0.3, None))
    for key, name, body, n, lon, vec in docs:
        db.put(f"t/{key}", json.dumps({"_collection": "t", "name": name, "body": body, "n": n,
                                       "geometry": {"type": "Point", "coordinates": [lon, 41.5]}}))
        if vec is not None:
            db.put_vector(f"t/{key}", "emb", vec)
    db.put("other/d", json.dumps({"_collection": "other", "name": "x"}))
    db.put_vector("other/d", "emb", [1.0, 0.0])  # a document outside the table


def assert_rows_read_as_the_scan(db, where):
    scan = {h.slug: h.payload for h in db.query("SELECT * FROM t")}
    assert "emb" in json.loads(scan["t/a"]) and "emb" not in json.loads(scan["t/c"])
    for sql in ROW_ROADS:
        hits = db.query(sql)
        assert hits, (where, sql)
        for h in hits:
            assert h.payload == scan[h.slug], (where, sql)
    for head, tail in COLUMN_ROADS:
        scanned = {h.slug: h.payload for h in db.query(head)}
        hits = db.query(f"{head} {tail}")
        assert hits, (where, head, tail)
        for h in hits:
            assert h.payload == scanned[h.slug], (where, head, tail)
            named = [c.strip() for c in head[len("SELECT "):head.index(" FROM")].split(",")]
            assert ("emb" in json.loads(h.payload)) == (
                h.slug != "t/c" and "emb" in named), (where, head, tail)
    # Parameters, a text kept after its second run, and a prepared statement.
    for sql, params, slug in (("SELECT * FROM t WHERE _key = $1", ["a"], "t/a"),
                              ("SELECT * FROM t WHERE VECTOR_NEAR(emb, $1, 1)", [[0.0, 1.0]], "t/b")):
        prepared = db.prepare(sql)
        for hits in (db.query(sql, params), db.query(sql, params), db.query(sql, params),
                     db.query_prepared(prepared, params)):
            assert [(h.slug, h.payload) for h in hits] == [(slug, scan[slug])], (where, sql)


def test_a_row_reads_the_same_on_every_road(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill_vector_table(db)
        db.execute("CREATE INDEX ON t USING search (body)")  # SEARCH answers only through it
        assert_rows_read_as_the_scan(db, "unindexed")
        for index in ROAD_INDEXES:
            db.execute(f"CREATE INDEX ON t USING {index}")
        assert_rows_read_as_the_scan(db, "indexed")
        db.compact()
    for name, opener in (("reopen", DB), ("paged", DB.open_paged),
                         ("read-only", DB.open_read_only)):
        with opener(path) as db:
            assert_rows_read_as_the_scan(db, name)


# Conditions on a declared Vector column, each beside the test a reader of the scan's rows
# applies: a filter must keep exactly the rows whose shown values pass.
def has_emb(r):
    return r.get("emb") is not None


VECTOR_CONDITIONS = [
    ("emb IS NULL", lambda r: not has_emb(r)),
    ("emb IS NOT NULL", has_emb),
    ("NOT (emb IS NULL)", has_emb),
    ("emb IS NULL OR n < 5", lambda r: not has_emb(r) or r["n"] < 5),
    ("n < 40 AND emb IS NOT NULL", lambda r: r["n"] < 40 and has_emb(r)),
    ("NOT (emb IS NOT NULL AND n > 10)", lambda r: not (has_emb(r) and r["n"] > 10)),
    ("name = 'k7' OR emb IS NULL", lambda r: r["name"] == "k7" or not has_emb(r)),
    ("emb = [3.0, 1.0]", lambda r: r.get("emb") == [3.0, 1.0]),
    ("emb <> [3.0, 1.0]", lambda r: r.get("emb") != [3.0, 1.0]),
    ("emb IN ([3.0, 1.0], [4.0, 1.0])", lambda r: r.get("emb") in ([3.0, 1.0], [4.0, 1.0])),
]


def fill_partly_vectored(db):
    db.execute("CREATE TABLE t (name TEXT, n INTEGER, emb VECTOR)")
    for i in range(90):  # enough rows that a LIMIT stops a filter early
        if i % 3 == 2:
            db.execute(f"INSERT INTO t (_key, name, n) VALUES ('k{i}', 'k{i}', {i})")
        else:
            db.execute(f"INSERT INTO t (_key, name, n, emb) VALUES ('k{i}', 'k{i}', {i}, "
                       f"[{i % 7}.0, 1.0])")
    # Vectors under the same field outside the table: no row of t, and rows of an undeclared
    # collection never show them.
    db.put("other/d", json.dumps({"_collection": "other", "name": "d", "n": 1}))
    db.put_vector("other/d", "emb", [1.0, 0.0])
    db.put("u/e", json.dumps({"_collection": "u", "name": "e", "n": 2}))
    db.put_vector("u/e", "emb", [0.0, 1.0])


def assert_vector_filters_read_the_rows(db, where):
    scan = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM t")}
    assert has_emb(scan["t/k0"]) and not has_emb(scan["t/k2"]), where
    by_n = sorted(scan, key=lambda s: scan[s]["n"])
    for cond, keeps in VECTOR_CONDITIONS:
        want = [s for s in by_n if keeps(scan[s])]
        got = [h.slug for h in db.query(f"SELECT * FROM t WHERE {cond} ORDER BY n")]
        assert got == want, (where, cond)
        limited = [h.slug for h in db.query(f"SELECT * FROM t WHERE {cond} LIMIT 4")]
        assert len(limited) == min(4, len(want)) and set(limited) <= set(want), (where, cond)
        counted = db.query(f"SELECT COUNT(*) AS c FROM t WHERE {cond}")
        assert json.loads(counted[0].payload)["c"] == len(want), (where, cond)
    # The undeclared collection's row shows no vector, so it is a row without one.
    assert [h.slug for h in db.query("SELECT * FROM u WHERE emb IS NULL")] == ["u/e"], where
    assert db.query("SELECT * FROM u WHERE emb IS NOT NULL") == [], where


def test_filters_on_a_vector_column_keep_the_rows_that_show_it(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill_partly_vectored(db)
        assert_vector_filters_read_the_rows(db, "unindexed")
        for index in ("btree (n)", "hash (name)", "hnsw (emb)", "btree (emb)"):
            db.execute(f"CREATE INDEX ON t USING {index}")
        assert_vector_filters_read_the_rows(db, "indexed")
        db.compact()
    for name, opener in (("reopen", DB), ("paged", DB.open_paged),
                         ("read-only", DB.open_read_only)):
        with opener(path) as db:
            assert_vector_filters_read_the_rows(db, name)


@pytest.mark.parametrize("cond, keeps", VECTOR_CONDITIONS)
def test_update_and_delete_change_the_rows_a_vector_filter_finds(cond, keeps):
    for statement in ("UPDATE t SET name = 'changed' WHERE {}", "DELETE FROM t WHERE {}"):
        db = DB()
        fill_partly_vectored(db)
        scan = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM t")}
        want = {s for s, r in scan.items() if keeps(r)}
        db.execute(statement.format(cond))
        after = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM t")}
        if statement.startswith("UPDATE"):
            assert {s for s, r in after.items() if r["name"] == "changed"} == want, cond
        else:
            assert set(after) == set(scan) - want, cond


# What reads the documents for a column's values would miss the stored vectors: refused,
# rather than answered as though no row had one. Rows of an undeclared collection hold
# their own "emb" member, so the same queries answer over them.
@pytest.mark.parametrize("sql, use", [
    ("SELECT COUNT(emb) AS c FROM {}", "aggregated"),
    ("SELECT COUNT(DISTINCT emb) AS c FROM {}", "aggregated"),
    ("SELECT MIN(emb) AS m FROM {} WHERE n > 0", "aggregated"),
    ("SELECT emb, COUNT(*) AS c FROM {} GROUP BY emb", "grouped"),
    ("SELECT name, COUNT(*) AS c FROM {} GROUP BY name HAVING COUNT(emb) > 0", "aggregated"),
    ("SELECT DISTINCT emb FROM {}", "distinct"),
    ("SELECT name FROM {} ORDER BY emb", "ordered"),
    ("SELECT * FROM {} WHERE n > 0 ORDER BY n, emb DESC LIMIT 2", "ordered"),
    ("SELECT emb->>'x' AS q FROM {}", "computed"),
])
def test_a_vector_column_read_as_a_document_value_is_refused(sql, use):
    db = DB()
    fill_partly_vectored(db)
    with pytest.raises(OSError, match=f"the VECTOR column emb cannot be [a-z, ]*{use}"):
        db.query(sql.format("t"))
    prepared = db.prepare(sql.format("t"))
    with pytest.raises(OSError, match="the VECTOR column emb"):
        db.query_prepared(prepared, [])
    db.put("u/f", json.dumps({"_collection": "u", "name": "f", "n": 3, "emb": [1, 2]}))
    db.query(sql.format("u"))
    # The table's other columns group and order as before.
    assert len(db.query("SELECT name, COUNT(*) AS c FROM t GROUP BY name ORDER BY name")) == 90
