"""Numbers keep the value they were written with: SQL literals without a point are integers,
Python parameters arrive exact (lists included), and a vector component that no 32-bit float
can hold is refused before anything is written."""
import json
import os

import pytest

from quorvel import DB


def doc(db, slug):
    return json.loads(db.get(slug))


@pytest.fixture
def db():
    d = DB()
    d.execute("CREATE TABLE m (n INTEGER, r REAL)")
    yield d
    d.close()


@pytest.mark.parametrize("literal, want", [
    ("1", 1), ("-3", -3), ("0", 0), ("1.0", 1.0), ("2.5", 2.5), ("-0.5", -0.5),
    ("18446744073709551615", 18446744073709551615),
    ("-9223372036854775808", -9223372036854775808),
    ("18446744073709551616", 1.8446744073709552e19),
    ("-9223372036854775809", -9.223372036854776e18),
])
def test_sql_literals_keep_their_kind(db, literal, want):
    for table in ("t", "m"):
        db.execute(f"INSERT INTO {table} (_key, n) VALUES ('k', {literal})")
        got = doc(db, f"{table}/k")["n"]
        assert got == want and type(got) is type(want), (table, literal, got)
    db.execute(f"UPDATE t SET n = {literal} WHERE _key = 'k'")
    got = doc(db, "t/k")["n"]
    assert got == want and type(got) is type(want)


def test_array_literals_and_comparisons(db):
    db.put("d/ints", json.dumps({"_collection": "d", "tags": [1, 2], "n": 1}))
    db.put("d/floats", json.dumps({"_collection": "d", "tags": [1.0, 2.0], "n": 1.0}))

    def keys(where, params=None):
        return sorted(json.loads(h.payload)["_key"] for h in
                      db.query(f"SELECT _key FROM d WHERE {where}", params))
    # Arrays tell 1 from 1.0, so a literal written as 1 meets the integer array alone.
    assert keys("tags @> [1]") == ["ints"]
    assert keys("tags @> [1.0]") == ["floats"]
    assert keys("tags = [1, 2]") == ["ints"]
    assert keys("tags IN ([1, 2])") == ["ints"]
    # Numbers compared as numbers stay numeric.
    assert keys("n = 1") == ["floats", "ints"]
    assert keys("n = 1.0") == ["floats", "ints"]
    assert keys("n = ANY($1)", [[1]]) == ["floats", "ints"]
    assert keys("tags @> $1", [[1]]) == ["ints"]


def test_list_parameters_arrive_exact(db):
    for i, n in enumerate([16777216, 16777217, 0.1, 0.30000000000000004]):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "n": n, "s": "abc"[i % 3]}))

    def ns(where, params):
        return sorted(json.loads(h.payload)["n"] for h in
                      db.query(f"SELECT n FROM p WHERE {where}", params))
    assert ns("n = ANY($1)", [[16777217]]) == [16777217]
    assert ns("n = ANY($1)", [[0.1, 0.3]]) == [0.1]
    assert ns("s = ANY($1)", [["a", "b"]]) == [0.30000000000000004, 16777216, 16777217]
    assert ns("n = ANY($1)", [(16777216, 2**64 - 1)]) == [16777216]
    db.execute("INSERT INTO t (_key, v) VALUES ('k', $1)", [[[1, 2.5], "x", None, True]])
    assert doc(db, "t/k")["v"] == [[1, 2.5], "x", None, True]
    with pytest.raises(TypeError, match="parameter must be"):
        db.query("SELECT n FROM p WHERE n = ANY($1)", [[{"a": 1}]])
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nest too deep"):
        db.query("SELECT n FROM p WHERE n = ANY($1)", [loop])


def test_a_list_of_floats_arrives_as_any_sequence_of_them_does(db):
    class F(float):
        pass
    # A numeric array a SQL write stores is a vector of its field too, so its components
    # must be finite 32-bit floats; the document keeps them as written.
    values = [0.1, -0.0, 1.5e38, 2.5, -3.0]
    forms = [values, tuple(values), values[:-1] + [F(values[-1])]]
    for i, form in enumerate(forms):
        db.execute("INSERT INTO t (_key, v) VALUES ($1, $2)", [f"k{i}", form])
    stored = [db.get(f"t/k{i}").split('"v":')[1].split("]")[0] for i in range(len(forms))]
    assert stored[0] == "[0.1,-0.0,1.5e+38,2.5,-3.0"
    assert stored[1] == stored[0] and stored[2] == stored[0]
    # Whatever the sequence, a component that is no finite number is refused and writes
    # nothing.
    for i, bad in enumerate([float("nan"), float("inf"), -float("inf"), 1e300]):
        for form in ([0.1, bad], (0.1, bad), [0.1, F(bad)]):
            with pytest.raises(Exception, match="vector components must be finite numbers"):
                db.execute("INSERT INTO t (_key, v) VALUES ($1, $2)", [f"bad{i}", form])
            assert not db.contains(f"t/bad{i}")
    db.put("v/a", '{"_collection":"v"}')
    db.put_vector("v/a", "emb", [1.0, 0.5])
    near = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 1)"
    assert [h.slug for h in db.query(near, [[0.5, 0.25]])] == ["v/a"]
    for form in ([float("nan"), 1.0], (float("nan"), 1.0)):
        with pytest.raises(Exception, match="vector components must be finite numbers"):
            db.query(near, [form])


@pytest.mark.parametrize("value, params", [
    ("[1000000000000000000000000000000000000000.0, 1]", None),
    ("[-1e39, 1]".replace("1e39", "1" + "0" * 39), None),
    ("$1", [[1e39, 1.0]]),
])
def test_vector_components_beyond_f32_are_refused(tmp_path, value, params):
    path = str(tmp_path / "db")
    d = DB(path)
    d.execute("CREATE TABLE v (name TEXT, emb VECTOR)")
    d.execute("INSERT INTO v (_key, name, emb) VALUES ('ok', 'ok', [0.5, 1])")
    with pytest.raises(OSError, match="finite"):
        d.execute(f"INSERT INTO v (_key, name, emb) VALUES ('big', 'big', {value})", params)
    with pytest.raises(OSError, match="finite"):
        d.execute(f"UPDATE v SET emb = {value} WHERE _key = 'ok'", params)
    with pytest.raises(OSError, match="finite"):
        d.put_vector("v/ok", "emb", [1e39, 1.0])
    assert d.get("v/big") is None
    assert d.get_vector("v/ok", "emb") == [0.5, 1.0]
    d.close()
    # Nothing of the refused writes reached the log.
    d = DB(path)
    assert d.get("v/big") is None
    assert d.get_vector("v/ok", "emb") == [0.5, 1.0]
    d.close()


PARAM_REFUSAL = "parameter must be str, int, float, bool, None, or a list or tuple of these"


@pytest.mark.parametrize("param", [{"a": 1}, [1, {"a": 1}], {1, 2}, object(), [[object()]]])
def test_a_refused_parameter_names_what_is_accepted(param):
    d = DB()
    for run in (lambda: d.query("SELECT * FROM p WHERE n = $1", [param]),
                lambda: d.execute("INSERT INTO p (_key, v) VALUES ('k', $1)", [param])):
        with pytest.raises(TypeError) as err:
            run()
        assert str(err.value) == PARAM_REFUSAL
    # Everything the message names is taken, nested lists and tuples included.
    d.execute("INSERT INTO p (_key, v) VALUES ('k', $1)", [["s", 1, 2.5, True, None, (1, [2])]])
    assert doc(d, "p/k")["v"] == ["s", 1, 2.5, True, None, [1, [2]]]


# --- Comparisons and order of integers beyond 2^53 ------------------------------------------
# Python compares int with float by their exact values, so it is the reference for every road
# below. The values sit where f64 rounding merges neighbours: around ±2^53, 2^63, 2^64 - 1
# and -2^63, with the floats that round onto them.
P53, P63, P64 = 2**53, 2**63, 2**64
BIG_INTS = [P53 - 1, P53, P53 + 1, P53 + 2, -P53 - 1, -P53, -P53 + 1, P63 - 1, P63, P63 + 1,
            P64 - 2, P64 - 1, -P63, -P63 + 1, 0, 7]
BIG_FLOATS = [float(P53), float(P53 + 2), -float(P53), float(P63), float(P64), -float(P63),
              1.5, -0.0, 1e20]
BIG_VALUES = BIG_INTS + BIG_FLOATS
OPS = {"=": lambda a, b: a == b, "<>": lambda a, b: a != b, "!=": lambda a, b: a != b,
       "<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
       ">=": lambda a, b: a >= b}


def lit(v):
    """The SQL literal of v: integers as digits, floats with a point and no exponent."""
    if isinstance(v, int):
        return str(v)
    return "-0.0" if v == 0 and str(v).startswith("-") else "%.1f" % v


def put_numbers(db, coll, values=BIG_VALUES, field="n"):
    db.put_many([(f"{coll}/k{i}", json.dumps({"_collection": coll, "_key": f"k{i}", field: v}))
                 for i, v in enumerate(values)])


def matching(values, pred):
    return sorted(f"k{i}" for i, v in enumerate(values) if pred(v))


def select_keys(db, sql, params=None):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql, params))


@pytest.fixture(scope="module", params=["none", "btree", "hash"])
def bigdb(request):
    d = DB()
    put_numbers(d, "p")
    if request.param != "none":
        d.execute(f"CREATE INDEX ON p USING {request.param} (n)")
    yield d
    d.close()


def test_where_comparisons_are_exact(bigdb):
    wrong = []
    for probe in BIG_VALUES:
        for op, pred in OPS.items():
            want = matching(BIG_VALUES, lambda v: pred(v, probe))
            for sql, params in ((f"SELECT _key FROM p WHERE n {op} {lit(probe)}", None),
                                (f"SELECT _key FROM p WHERE n {op} $1", [probe])):
                got = select_keys(bigdb, sql, params)
                if got != want:
                    wrong.append((sql, params, got, want))
    assert wrong == []


def test_between_and_in_are_exact(bigdb):
    ordered = sorted(set(BIG_VALUES))
    wrong = []
    for lo, hi in zip(ordered, ordered[1:]):
        for sql, params in ((f"SELECT _key FROM p WHERE n BETWEEN {lit(lo)} AND {lit(hi)}", None),
                            ("SELECT _key FROM p WHERE n BETWEEN $1 AND $2", [lo, hi])):
            got = select_keys(bigdb, sql, params)
            if got != matching(BIG_VALUES, lambda v: lo <= v <= hi):
                wrong.append((sql, params, got))
    for group in ([P53 + 1], [P53 + 1, P63 + 1], [float(P53), P64 - 1], [-P53 - 1, -P63 + 1]):
        sql = "SELECT _key FROM p WHERE n IN (%s)" % ", ".join(lit(v) for v in group)
        got = select_keys(bigdb, sql)
        if got != matching(BIG_VALUES, lambda v: v in group):
            wrong.append((sql, got))
        got = select_keys(bigdb, "SELECT _key FROM p WHERE n = ANY($1)", [group])
        if got != matching(BIG_VALUES, lambda v: v in group):
            wrong.append(("ANY", group, got))
    assert wrong == []


def test_order_by_min_and_max_are_exact(bigdb):
    def ns(sql):
        return [json.loads(h.payload)["n"] for h in bigdb.query(sql)]
    up = sorted(BIG_VALUES)
    # Values equal as numbers (2^53 and 2^53 as a float) may come in either order; the
    # sequence of values must still be the exact one.
    for sql, want in (("SELECT n FROM p ORDER BY n", up),
                      ("SELECT n FROM p ORDER BY n DESC", up[::-1]),
                      ("SELECT n FROM p ORDER BY n LIMIT 5", up[:5]),
                      ("SELECT n FROM p ORDER BY n DESC LIMIT 5", up[::-1][:5]),
                      ("SELECT n FROM p WHERE n > 0 ORDER BY n LIMIT 4",
                       sorted(v for v in BIG_VALUES if v > 0)[:4])):
        assert ns(sql) == want, sql
    row = json.loads(bigdb.query("SELECT MIN(n) AS lo, MAX(n) AS hi FROM p "
                                 "WHERE n > 9007199254740992 AND n <= 9223372036854775807")
                     [0].payload)
    assert (row["lo"], row["hi"]) == (P53 + 1, P63 - 1)
    row = json.loads(bigdb.query("SELECT MIN(n) AS lo, MAX(n) AS hi FROM p")[0].payload)
    assert (row["lo"], row["hi"]) == (-P63, 1e20)
    row = json.loads(bigdb.query("SELECT MAX(n) AS hi FROM p WHERE n < 18446744073709551615.0")
                     [0].payload)
    assert row["hi"] == P64 - 1 and type(row["hi"]) is int


def test_graph_conditions_and_joins_are_exact():
    d = DB()
    put_numbers(d, "q", [P53 + 1, P53, float(P53), P64 - 1])
    d.put("s/x", json.dumps({"_collection": "s", "_key": "x"}))
    put_numbers(d, "p")
    d.link_many([("s/x", f"p/k{i}", "T") for i in range(len(BIG_VALUES))])
    wrong = []
    for indexed in (False, True):
        if indexed:
            d.execute("CREATE INDEX ON p USING btree (n)")
        for probe in (P53, P53 + 1, float(P53), P63 + 1, P64 - 1, -P63, -P53 - 1):
            want = matching(BIG_VALUES, lambda v: v == probe)
            got = sorted(json.loads(h.payload)["k"] for h in
                         d.query(f"SELECT a._key AS k FROM MATCH (a:p {{n: {lit(probe)}}})"))
            if got != want:
                wrong.append(("map", indexed, probe, got))
            for op, pred in OPS.items():
                # From a collection, and as a hop's end (which an index may answer).
                for sql in (f"SELECT a._key AS k FROM MATCH (a:p) WHERE a.n {op} {lit(probe)}",
                            f"SELECT a._key AS k FROM MATCH (s:s)-[:T]->(a:p) "
                            f"WHERE a.n {op} {lit(probe)}"):
                    got = sorted(json.loads(h.payload)["k"] for h in d.query(sql))
                    if got != matching(BIG_VALUES, lambda v: pred(v, probe)):
                        wrong.append((sql, indexed, got))
    assert wrong == []
    # A join's conditions on each item compare as the graph conditions do.
    pairs = sorted((json.loads(h.payload)["a"], json.loads(h.payload)["b"]) for h in d.query(
        "SELECT a._key AS a, b._key AS b FROM p AS a, q AS b "
        "WHERE a.n = 9007199254740993 AND b.n >= 9007199254740993"))
    q_values = [P53 + 1, P53, float(P53), P64 - 1]
    assert pairs == sorted((f"k{i}", f"k{j}") for i, v in enumerate(BIG_VALUES)
                           for j, w in enumerate(q_values) if v == P53 + 1 and w >= P53 + 1)
    d.close()


def test_edge_metadata_conditions_are_exact():
    d = DB()
    for k in ("a", "b", "c", "d"):
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k}))
    # Big integers stay in the edge's stored object; the float sits beside them.
    # The first edge makes the type's column numeric, so the floats after it sit in the column.
    metas = {"e": 5, "f": float(P53), "b": P53 + 1, "c": P53, "d": float(P53 + 2)}
    for k in ("e", "f"):
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k}))
    for k, v in metas.items():
        d.link_meta("p/a", f"p/{k}", "T", json.dumps({"w": v}))

    def ends(sql):
        return sorted(json.loads(h.payload)["k"] for h in d.query(sql))
    for probe in (P53, P53 + 1, P53 + 2, float(P53)):
        want = sorted(k for k, v in metas.items() if v == probe)
        assert ends(f"SELECT b._key AS k FROM MATCH (a:p)-[e:T {{w: {lit(probe)}}}]->(b)") \
            == want, probe
        for op, pred in OPS.items():
            got = ends(f"SELECT b._key AS k FROM MATCH (a:p)-[e:T]->(b) "
                       f"WHERE e.w {op} {lit(probe)}")
            assert got == sorted(k for k, v in metas.items() if pred(v, probe)), (op, probe)
            # Counting the edges reads the column where it can; it must agree.
            count = json.loads(d.query(f"SELECT COUNT(*) AS n FROM MATCH (a:p)-[e:T]->(b) "
                                       f"WHERE e.w {op} {lit(probe)}")[0].payload)["n"]
            assert count == len(got), (op, probe)
    assert d.unlink_where("p/a", "p/c", "T", json.dumps({"w": P53 + 1})) == 0
    assert d.unlink_where("p/a", "p/b", "T", json.dumps({"w": P53 + 1})) == 1
    d.close()


def test_prepared_writes_and_views_are_exact():
    d = DB()
    put_numbers(d, "p")
    stmt = d.prepare("SELECT _key FROM p WHERE n = $1")
    for probe in (P53 + 1, P53, P63 + 1, -P63):
        got = sorted(json.loads(h.payload)["_key"] for h in d.query_prepared(stmt, [probe]))
        assert got == matching(BIG_VALUES, lambda v: v == probe), probe
    stmt = d.prepare("SELECT _key FROM p WHERE n > 9007199254740992")
    assert sorted(json.loads(h.payload)["_key"] for h in d.query_prepared(stmt)) == \
        matching(BIG_VALUES, lambda v: v > P53)
    d.execute("CREATE MATERIALIZED VIEW big AS SELECT * FROM p WHERE n > 9007199254740992 "
              "AND n < 9223372036854775808")
    assert sorted(h.slug for h in d.query("SELECT * FROM big")) == \
        [f"big/{k}" for k in matching(BIG_VALUES, lambda v: P53 < v < P63)]
    assert d.execute("UPDATE p SET hit = 1 WHERE n = 9007199254740993") == 1
    assert select_keys(d, "SELECT _key FROM p WHERE hit = 1") == \
        matching(BIG_VALUES, lambda v: v == P53 + 1)
    assert d.execute("DELETE FROM p WHERE n = 18446744073709551615") == 1
    assert d.execute("DELETE FROM p WHERE n = $1", [P63 + 1]) == 1
    assert d.get(f"p/k{BIG_VALUES.index(P64 - 1)}") is None
    assert d.get(f"p/k{BIG_VALUES.index(P64 - 2)}") is not None
    d.close()


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
def test_reopened_and_paged_databases_compare_exactly(tmp_path, opener):
    path = str(tmp_path / "db")
    with DB(path) as d:
        put_numbers(d, "p")
        d.execute("CREATE INDEX ON p USING btree (n)")
        d.compact()
        put_numbers(d, "r", [P53 + 1, P53])  # left in the log
        # The log keeps the statement's bounds; its replay must mark the same documents.
        d.execute("UPDATE p SET hit = 1 WHERE n > 9007199254740992 AND n < 9007199254740994")
    with opener(path) as d:
        for probe in (P53, P53 + 1, P64 - 1):
            assert select_keys(d, f"SELECT _key FROM p WHERE n = {lit(probe)}") == \
                matching(BIG_VALUES, lambda v: v == probe)
            assert select_keys(d, f"SELECT _key FROM p WHERE n >= {lit(probe)}") == \
                matching(BIG_VALUES, lambda v: v >= probe)
        assert select_keys(d, "SELECT _key FROM r WHERE n = 9007199254740993") == ["k0"]
        assert select_keys(d, "SELECT _key FROM p WHERE hit = 1") == \
            matching(BIG_VALUES, lambda v: P53 < v < P53 + 2)
        got = [json.loads(h.payload)["n"]
               for h in d.query("SELECT n FROM p ORDER BY n DESC LIMIT 3")]
        assert got == sorted(BIG_VALUES)[::-1][:3]


# --- MIN and MAX answer the same on every road ------------------------------------------------
# An extreme that is an integer beyond 2^53 comes back as that integer; any other extreme as a
# float, as the collection road has always printed it. No set holds an integer beyond 2^53
# beside a float of equal value, where either could stand for the extreme.
EXTREME_SETS = [
    [P53 + 1, 5, P53],                 # above the doubles, by one
    [-P53 - 1, -P53, 3],               # below them
    [P64 - 1, P64 - 2, 1.5, -P63],     # both ends at the edges of 64 bits
    [float(P53 + 2), P53 + 1],         # a double above a wide integer
    [P53 + 1, float(P53)],             # a double equal to the integer's rounding, below it
    [P53 + 3, P53 + 1, P53 + 2],       # wide integers that round onto two doubles
    [3, 7, -2, 2.5],                   # the common case stays floats
]
EXTREME_ROADS = [
    "SELECT MIN(n) AS lo, MAX(n) AS hi FROM p",
    "SELECT MIN(a.n) AS lo, MAX(a.n) AS hi FROM MATCH (a:p)",
    "SELECT MIN(a.n) AS lo, MAX(a.n) AS hi FROM MATCH (s:s)-[:T]->(a:p)",
    # With a row output the rows are grouped and folded by another road.
    "SELECT s._key AS k, MIN(a.n) AS lo, MAX(a.n) AS hi FROM MATCH (s:s)-[:T]->(a:p) "
    "GROUP BY s._key",
    # A WITH stage folded from the pattern, and one fed by an earlier stage's rows.
    "SELECT lo, hi FROM MATCH (s:s)-[:T]->(a:p) WITH MIN(a.n) AS lo, MAX(a.n) AS hi "
    "MATCH ('s/x')",
    "SELECT lo, hi FROM MATCH (s:s)-[:T]->(a:p) WITH a MATCH (a)<-[:T]-(c:s) "
    "WITH MIN(a.n) AS lo, MAX(a.n) AS hi MATCH ('s/x')",
    "SELECT MIN(a.n) AS lo, MAX(a.n) AS hi FROM MATCH (s:s)-[:T]->(a:p) WITH a "
    "MATCH (a)<-[:T]-(c:s)",
    # Joins, with the value's item inner and outer.
    "SELECT MIN(a.n) AS lo, MAX(a.n) AS hi FROM s AS x, p AS a",
    "SELECT MIN(a.n) AS lo, MAX(a.n) AS hi FROM p AS a, s AS x",
    # Edge metadata: the aggregate shortcut, and the general fold (COUNT DISTINCT).
    "SELECT MIN(e.n) AS lo, MAX(e.n) AS hi FROM MATCH (s:s)-[e:T]->(a)",
    "SELECT MIN(e.n) AS lo, MAX(e.n) AS hi, COUNT(DISTINCT e.n) AS d "
    "FROM MATCH (s:s)-[e:T]->(a)",
]


def expected_extreme(v):
    return v if isinstance(v, int) and abs(v) > P53 else float(v)


@pytest.mark.parametrize("values", EXTREME_SETS)
def test_min_and_max_agree_on_every_road(values):
    d = DB()
    put_numbers(d, "p", values)
    d.put("s/x", json.dumps({"_collection": "s", "_key": "x"}))
    for i, v in enumerate(values):
        d.link_meta("s/x", f"p/k{i}", "T", json.dumps({"n": v}))
    want = (expected_extreme(min(values)), expected_extreme(max(values)))
    wrong = []
    for sql in EXTREME_ROADS:
        row = json.loads(d.query(sql)[0].payload)
        got = (row["lo"], row["hi"])
        if got != want or tuple(map(type, got)) != tuple(map(type, want)):
            wrong.append((sql, got))
    d.close()
    assert wrong == [], want


@pytest.mark.parametrize("forced", ["0", "1"])
def test_sums_add_integers_beyond_2_53_in_document_order(monkeypatch, forced):
    # Beside 2^53 (whose neighbours lie 2 apart) each 0.75 vanishes; added before it, the three
    # make 2.25 and move the sum to the next double. Every road adds in document order.
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
    values = [0.75, P53 + 1, 0.75, 0.75]
    want = 0.0
    for v in values:
        want += float(v)
    d = DB()
    d.put_many([(f"p/k{i}", json.dumps({"_collection": "p", "g": "x", "n": v}))
                for i, v in enumerate(values)])
    wrong = []
    for sql in ("SELECT g, SUM(n) AS s, AVG(n) AS a FROM p GROUP BY g",
                "SELECT g, SUM(n) AS s, AVG(n) AS a, COUNT(DISTINCT n) AS d FROM p GROUP BY g",
                "SELECT SUM(n) AS s, AVG(n) AS a FROM p",
                "SELECT SUM(n) AS s, AVG(n) AS a, COUNT(DISTINCT n) AS d FROM p"):
        row = json.loads(d.query(sql)[0].payload)
        if (row["s"], row["a"]) != (want, want / len(values)):
            wrong.append((sql, row["s"], row["a"]))
    d.close()
    assert wrong == [], want
