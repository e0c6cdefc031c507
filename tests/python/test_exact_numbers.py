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
    values = [0.1, -0.0, 1e300, 5e-324, float("nan"), float("inf"), -float("inf")]
    forms = [values, tuple(values), values[:-1] + [F(values[-1])]]
    for i, form in enumerate(forms):
        db.execute("INSERT INTO t (_key, v) VALUES ($1, $2)", [f"k{i}", form])
    stored = [db.get(f"t/k{i}").split('"v":')[1].split("]")[0] for i in range(len(forms))]
    assert stored[0] == "[0.1,-0.0,1e+300,5e-324,null,null,null"
    assert stored[1] == stored[0] and stored[2] == stored[0]
    db.put("v/a", '{"_collection":"v"}')
    db.put_vector("v/a", "emb", [1.0, 0.5])
    near = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 1)"
    assert [h.slug for h in db.query(near, [[0.5, 0.25]])] == ["v/a"]
    for form in ([float("nan"), 1.0], (float("nan"), 1.0)):
        with pytest.raises(Exception, match="array of numbers"):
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
