"""Writing SELECTs: what each clause asks for, the clauses that are refused rather than
silently dropped, values that stay values, and the shortest-path and join forms."""
import json

import pytest

from quorvel import DB


def put(db, coll, key, **fields):
    db.put(f"{coll}/{key}", json.dumps({"_collection": coll, "_key": key, **fields}))


@pytest.fixture
def db():
    d = DB()
    put(d, "users", "ali", name="Ali", age=30, tags=["a", "b"], city="Paris")
    put(d, "users", "bea", name="Bea", age=25, tags=["b"], city=None)
    put(d, "users", "cem", name="Cem", age=41, tags=[], city="Rome", **{"__AGG__SUM__age": "odd"})
    put(d, "teams", "red", name="Red")
    d.link("users/ali", "users/bea", "knows")
    d.link("users/bea", "users/cem", "knows")
    yield d
    d.close()


def names(hits):
    return [json.loads(h.payload).get("name") for h in hits]


@pytest.mark.parametrize(
    "where, params, expected",
    [
        ("age > 26 AND NOT city = 'Rome'", None, ["Ali"]),
        ("age < 26 OR city = 'Rome'", None, ["Bea", "Cem"]),
        ("age = ANY($1)", [[25, 41]], ["Bea", "Cem"]),
        ("name NOT IN ('Ali', 'Bea')", None, ["Cem"]),
        ("city IS NULL", None, ["Bea"]),
        ("name LIKE 'C%' OR age BETWEEN 29 AND 31", None, ["Ali", "Cem"]),
        ("tags @> 'b'", None, ["Ali", "Bea"]),
        ("_key = $1", ["cem"], ["Cem"]),
        ('"__AGG__SUM__age" = \'odd\'', None, ["Cem"]),
    ],
)
def test_where_clauses(db, where, params, expected):
    hits = db.query(f"SELECT name FROM users WHERE {where} ORDER BY name", params)
    assert names(hits) == expected


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT * FROM users WHER age = 1", 'expected end of query, got `Ident("WHER")`'),
        ("SELECT * FROM users ORDER BY age WHERE age = 1", "expected end of query, got `Kw(Where)`"),
        ("SELECT * FROM users ORDER BY age-1", "expected end of query, got `Num(-1.0)`"),
        ("SELECT * FROM users WHERE name > 'M'",
         'invalid value: range comparison needs a number, got "M"'),
        ("SELECT * FROM users UNION SELECT * FROM teams", "expected end of query, got `UNION"),
        ("SELECT name, COUNT(*) FROM users GROUP BY city",
         'column "name" must appear in the GROUP BY clause'),
        ("SELECT * FROM users WHERE " + "NOT " * 40 + "age = 1",
         "invalid value: condition nesting too deep (> 32 levels)"),
    ],
)
def test_refused_clauses_say_why(db, sql, message):
    with pytest.raises(OSError) as e:
        db.query(sql)
    assert message in str(e.value)


def test_a_range_parameter_must_be_a_number(db):
    assert names(db.query("SELECT name FROM users WHERE age >= $1 ORDER BY name", [30])) == [
        "Ali", "Cem"]
    with pytest.raises(OSError, match=r"parameter \$1: expected number"):
        db.query("SELECT name FROM users WHERE age >= $1", ["30"])
    prepared = db.prepare("SELECT name FROM users WHERE age >= $1 ORDER BY name")
    assert names(db.query_prepared(prepared, [40])) == ["Cem"]
    with pytest.raises(OSError, match=r"parameter \$1: expected number"):
        db.query_prepared(prepared, ["40"])


def test_parameters_are_values_not_sql(db):
    hits = db.query("SELECT CONCAT(name, $1) FROM users WHERE name = $2",
                    ["' OR 1 = 1 --", "Ali"])
    assert [list(json.loads(h.payload).values()) for h in hits] == [["Ali' OR 1 = 1 --"]]


def test_shortest_path(db):
    (row,) = db.query(
        "SELECT length(p) FROM MATCH SHORTEST (a:users)-[p]->(b:users) "
        "WHERE a._key = 'ali' AND b._key = 'cem'")
    assert json.loads(row.payload) == {"length": 2}
    with pytest.raises(OSError, match="SHORTEST WHERE supports only _key equalities"):
        db.query("SELECT length(p) FROM MATCH SHORTEST (a:users)-[p]->(b:users) "
                 "WHERE a._key = 'ali' AND b._key = 'cem' AND a.age = 30")


def test_join_of_collections(db):
    hits = db.query("SELECT u.name, t.name FROM users AS u, teams AS t "
                    "WHERE u.age > 26 ORDER BY u.name")
    assert [json.loads(h.payload) for h in hits] == [
        {"t.name": "Red", "u.name": "Ali"}, {"t.name": "Red", "u.name": "Cem"}]
    with pytest.raises(OSError, match="expected end of query, got `Kw\\(Offset\\)`"):
        db.query("SELECT u.name FROM users AS u, teams AS t LIMIT 1 OFFSET 1")
