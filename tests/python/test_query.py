"""Reading with SQL from Python: query with and without parameters, prepared queries, the
SHOW road, explain, schema_ddl, and the errors a user sees."""
import json
import subprocess
import sys
import time

import pytest

from quorvel import DB, Hit, PreparedQuery


def put(db, coll, key, **fields):
    db.put(f"{coll}/{key}", json.dumps({"_collection": coll, "_key": key, **fields}))


@pytest.fixture
def db():
    d = DB()
    for key, name, age in [("ali", "Ali", 30), ("bea", "Bea", 25), ("cem", "Cem", 41)]:
        put(d, "users", key, name=name, age=age)
    put(d, "teams", "red", name="Red")
    d.link("users/ali", "teams/red", "member_of")
    yield d
    d.close()


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


def test_select_filters_orders_and_limits(db):
    hits = db.query("SELECT name FROM users WHERE age > 26 ORDER BY age DESC")
    assert all(isinstance(h, Hit) for h in hits)
    assert payloads(hits) == [{"name": "Cem"}, {"name": "Ali"}]
    assert [h.slug for h in hits] == ["users/cem", "users/ali"]
    hits = db.query("SELECT * FROM users ORDER BY age LIMIT 1 OFFSET 1")
    assert [h.slug for h in hits] == ["users/ali"]
    assert payloads(hits)[0]["age"] == 30


def test_group_by_and_aggregates(db):
    put(db, "users", "dan", name="Dan", age=30)
    rows = payloads(db.query("SELECT age, COUNT(*) AS n FROM users GROUP BY age ORDER BY age"))
    assert rows == [{"age": 25, "n": 1}, {"age": 30, "n": 2}, {"age": 41, "n": 1}]
    (row,) = payloads(db.query("SELECT COUNT(*) AS n, SUM(age) AS s FROM users"))
    assert row == {"n": 4, "s": 126.0}


@pytest.mark.parametrize("params", [None, [], "omitted"])
def test_params_omitted_none_and_empty_run_alike(db, params):
    sql = "SELECT name FROM users WHERE age = 25"
    hits = db.query(sql) if params == "omitted" else db.query(sql, params)
    assert payloads(hits) == [{"name": "Bea"}]


def test_parameters_bind_positionally(db):
    hits = db.query("SELECT name FROM users WHERE name = $1 AND age > $2", ["Ali", 20])
    assert payloads(hits) == [{"name": "Ali"}]
    with pytest.raises(OSError, match=r"parameter \$1 out of range"):
        db.query("SELECT * FROM users WHERE age > $1")


def test_a_text_run_again_and_again_answers_as_the_first_run(db):
    # A repeated text is compiled once: each run still reads the data as it stands, fails
    # as the first run failed, and reads the clock anew where the text names NOW(), as a
    # prepared text does.
    sql = "SELECT _key FROM users WHERE age > 26 ORDER BY age LIMIT 10"
    for _ in range(3):
        assert [h.slug for h in db.query(sql)] == ["users/ali", "users/cem"]
    put(db, "users", "dan", name="Dan", age=27)
    assert [h.slug for h in db.query(sql)] == ["users/dan", "users/ali", "users/cem"]
    for _ in range(3):
        with pytest.raises(OSError, match=r'^expected number, got `Str\("x"\)`$'):
            db.query("SELECT * FROM users LIMIT 'x'")
    # Far enough ahead that a slow machine runs the three rounds before it comes due.
    put(db, "events", "soon", at=int(time.time() * 1000) + 1500)
    due = "SELECT _key FROM events WHERE at < now()"
    prepared = db.prepare(due)
    for _ in range(3):
        assert db.query(due) == [] and db.query_prepared(prepared, []) == []
    time.sleep(1.6)
    assert [h.slug for h in db.query(due)] == ["events/soon"]
    assert [h.slug for h in db.query_prepared(prepared, [])] == ["events/soon"]


@pytest.mark.parametrize(
    "text, is_show",
    [
        ("SHOW TABLES", True),
        ("show tables", True),
        ("  ShOw   TABLES", True),
        ("SHOWTABLES", False),
        ("SHOW; TABLES", False),
    ],
)
def test_show_road_is_taken_by_the_first_word_only(db, text, is_show):
    if is_show:
        assert payloads(db.query(text)) == payloads(db.show("SHOW TABLES"))
    else:
        with pytest.raises(OSError):
            db.query(text)


def test_show_with_a_parameter_list_is_compiled_as_a_select(db):
    with pytest.raises(OSError):
        db.query("SHOW TABLES", [])


def test_prepared_query_reruns_with_new_values_and_outlives_its_db(db):
    stmt = db.prepare("SELECT name FROM users WHERE age > $1 ORDER BY age")
    assert isinstance(stmt, PreparedQuery)
    assert payloads(db.query_prepared(stmt, [26])) == [{"name": "Ali"}, {"name": "Cem"}]
    assert payloads(db.query_prepared(stmt, [40])) == [{"name": "Cem"}]
    db.close()
    other = DB()
    put(other, "users", "zed", name="Zed", age=99)
    assert payloads(other.query_prepared(stmt, [1])) == [{"name": "Zed"}]
    other.close()


def test_prepared_key_lookups_answer_as_the_query_text_does(db):
    # Runs with string keys bind into the compile the handle keeps; the others parse again.
    db.put("users/a/b", json.dumps({"_collection": "users", "name": "Slash"}))
    stmt = db.prepare("SELECT name FROM users WHERE _key = $1 AND name != $2")
    for params in (["ali", "x"], ["cem", "x"], ["ali", "Ali"], ["a/b", "x"], ["", "x"],
                   ["nobody", "x"], [7, "x"], [None, "x"], ["ali", 3]):
        assert payloads(db.query_prepared(stmt, params)) == payloads(
            db.query("SELECT name FROM users WHERE _key = $1 AND name != $2", params)), params
    assert payloads(db.query_prepared(stmt, ["ali", "x"])) == [{"name": "Ali"}]
    with pytest.raises(OSError) as err:
        db.query_prepared(stmt, ["ali"])
    assert "parameter $2 out of range" in str(err.value)


def test_prepare_only_tokenizes(db):
    stmt = db.prepare("SHOW TABLES")  # no parse yet; it fails as a SELECT when run
    with pytest.raises(OSError):
        db.query_prepared(stmt)


def test_nesting_limit_on_every_text_entry(db):
    ok = "SELECT * FROM users WHERE " + "(" * 256 + "age > 1" + ")" * 256
    deep = "SELECT * FROM users WHERE " + "(" * 257 + "age > 1" + ")" * 257
    message = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"
    db.prepare(ok)
    for call in (db.prepare, db.query, lambda t: db.query(t, []), db.explain):
        with pytest.raises(OSError) as err:
            call(deep)
        assert str(err.value) == message
    # Brackets count like parentheses: ten inside ten make twenty levels.
    db.prepare("SELECT * FROM users WHERE " + "(" * 10 + "[" * 10 + "]" * 10 + ")" * 10)


def test_query_prepared_refuses_other_objects_before_the_closed_check():
    d = DB()
    d.close()
    with pytest.raises(TypeError, match=r"^argument 'stmt': 'str' object cannot be converted to 'PreparedQuery'$"):
        d.query_prepared("SELECT 1")


@pytest.mark.parametrize("analyze", [None, 1])
def test_explain_analyze_must_be_a_bool(db, analyze):
    with pytest.raises(TypeError, match="argument 'analyze'"):
        db.explain("SELECT * FROM users", analyze)


def test_explain_rows_and_the_analyze_row(db):
    plan = db.explain("SELECT * FROM users WHERE age > 30")
    assert plan and all(h.slug == "" for h in plan)
    steps = payloads(plan)
    assert all({"step", "detail"} <= set(s) for s in steps)
    analyzed = db.explain("SELECT * FROM users WHERE age > 30", analyze=True)
    assert payloads(analyzed[:-1]) == steps
    last = json.loads(analyzed[-1].payload)
    assert last["step"] == "Actual Results" and last["rows"] == 1
    assert len(last["time_ms"].split(".")[1]) == 3


def test_schema_ddl_is_none_for_an_undeclared_collection(db):
    assert db.schema_ddl("users") is None


def test_closed_db_refuses_after_argument_conversion():
    d = DB()
    d.close()
    for call in (lambda: d.query("SELECT * FROM x"), lambda: d.prepare("SELECT 1"),
                 lambda: d.show("SHOW TABLES"), lambda: d.schema_ddl("x"),
                 lambda: d.explain("SELECT * FROM x")):
        with pytest.raises(OSError, match="^DB is closed$"):
            call()
    with pytest.raises(TypeError, match="argument 'sql'"):
        d.query(5)


def test_query_error_text_arrives_whole_with_a_nul(db):
    with pytest.raises(OSError) as err:
        db.query('SELECT "a\x00b" FROM users GROUP BY age')
    assert str(err.value) == (
        'column "a\x00b" must appear in the GROUP BY clause or be used in an aggregate function'
    )


def test_schema_ddl_reads_back_as_the_same_table():
    db = DB()
    db.execute('CREATE TABLE people (name TEXT, age INTEGER, "a b" TEXT, "x INTEGER, y" REAL, '
               '"q""t" TEXT, "select" TEXT, "\u00e9" TEXT)')
    ddl = db.schema_ddl("people")
    # Names the tokenizer would read as something else are quoted, the rest stay bare.
    assert '"a b" TEXT' in ddl and '"x INTEGER, y" REAL' in ddl and '"q""t" TEXT' in ddl
    assert " select TEXT" in ddl and " name TEXT" in ddl
    fresh = DB()
    fresh.execute(ddl)
    assert fresh.schema_ddl("people") == ddl
    assert [json.loads(h.payload) for h in db.show("SHOW CREATE TABLE people")] == [{"ddl": ddl}]


# A parameter number is checked before anything is sized by it: a short text must not end
# the process or take memory by the number it names. Run in a child with its address space
# capped, so that a crash or a runaway allocation fails this test instead of ending pytest.
PARAM_BOUND_CHILD = r"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from quorvel import DB
db = DB()
db.put("people/a", '{"_collection": "people", "name": "x"}')
for n in (18446744073709551615, 99999999999, 4294967297, 10000000, 65536):
    text = f"SELECT * FROM people WHERE name = ${n}"
    try:
        db.prepare(text)
        print("prepared", n)
    except OSError as e:
        print("refused", n, e)
    # query keeps a text it meets twice with parameters as a prepared one
    for _ in range(3):
        try:
            db.query(text, ["x"])
            print("answered", n)
        except OSError as e:
            assert "out of range (only 1 parameter(s) provided)" in str(e), e
# the last number a query may name
stmt = db.prepare("SELECT * FROM people WHERE name = $65535")
print("kept", len(db.query_prepared(stmt, ["x"] * 65535)))
"""


def test_prepare_refuses_a_parameter_number_past_the_bound_without_sizing_by_it():
    done = subprocess.run([sys.executable, "-c", PARAM_BOUND_CHILD], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    lines = done.stdout.splitlines()
    for n in (18446744073709551615, 99999999999, 4294967297, 10000000, 65536):
        assert f"refused {n} invalid value: parameter ${n} is past $65535, the last a " \
               "prepared query can name" in lines
    assert lines[-1] == "kept 1"
