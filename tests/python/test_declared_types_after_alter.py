"""A declared column keeps to its type after ALTER COLUMN … TYPE: the stored values are taken
as an INSERT of them into the new type would take them, or the statement is refused naming
a value that does not fit, changing nothing. A generated column over a missing or null
member holds null, as UPPER(NULL) is null."""
import json
import os

import pytest

from quorvel import DB
from roads import on_every_road


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


def load_events(db):
    db.execute("CREATE TABLE events (name TEXT, amount REAL, flag BOOL, note JSON)")
    db.execute("CREATE INDEX ON events USING btree (amount)")
    db.execute("INSERT INTO events (_key, name, amount, flag, note) VALUES "
               "('a', 'x', 950, true, '{\"k\": 1}'), ('b', 'y', 12.5, false, 'text'), "
               "('c', 'z', NULL, NULL, 7)")


@pytest.mark.parametrize("sql, message", [
    ("ALTER TABLE events ALTER COLUMN amount TYPE TEXT", "field 'amount': expected Text, got 950"),
    ("ALTER TABLE events ALTER COLUMN name TYPE INTEGER", "field 'name': expected Integer, got \"x\""),
    ("ALTER TABLE events ALTER COLUMN flag TYPE REAL", "field 'flag': expected Real, got true"),
    ("ALTER TABLE events ALTER COLUMN note TYPE TEXT", "field 'note': expected Text, got {\"k\":1}"),
])
def test_a_value_that_does_not_fit_refuses_the_statement_and_changes_nothing(tmp_path, sql, message):
    path = str(tmp_path / "db")
    with DB(path) as db:
        load_events(db)
        ddl = db.schema_ddl("events")
        log = os.path.getsize(os.path.join(path, "wal.log"))
        with pytest.raises(OSError) as e:
            db.execute(sql)
        assert message in str(e.value)
        assert db.schema_ddl("events") == ddl
        assert os.path.getsize(os.path.join(path, "wal.log")) == log
        # The column keeps taking what it took before.
        db.execute("INSERT INTO events (_key, amount) VALUES ('d', 901)")
        assert keys(db, "SELECT * FROM events WHERE amount > 900") == ["events/a", "events/d"]
    with DB(path) as db:
        assert db.schema_ddl("events") == ddl


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_values_that_fit_are_kept_and_the_new_type_holds(tmp_path, compact_between):
    def change(db):
        assert db.execute("ALTER TABLE events ALTER COLUMN amount TYPE INTEGER") == 0
        assert db.execute("ALTER TABLE events ALTER COLUMN note TYPE JSON") == 0
        db.execute("DELETE FROM events WHERE _key = 'b'")
        assert db.execute("ALTER TABLE events ALTER COLUMN name TYPE TEXT") == 0
        # Only strings and nulls left under name: TEXT to JSON and back to TEXT fit.
        assert db.execute("ALTER TABLE events ALTER COLUMN name TYPE JSON") == 0
        assert db.execute("ALTER TABLE events ALTER COLUMN name TYPE TEXT") == 0

    def check(db, road):
        assert "amount INTEGER" in db.schema_ddl("events"), road
        assert keys(db, "SELECT * FROM events WHERE amount > 900") == ["events/a"], road
        got = json.loads(db.get("events/a"))
        assert (got["name"], got["amount"], got["note"]) == ("x", 950, {"k": 1}), road
        with pytest.raises(OSError, match="expected Text"):
            db.execute("INSERT INTO events (_key, name) VALUES ('e', 3)")

    on_every_road(tmp_path, load_events, change, check, compact_between)


def test_a_real_column_refused_as_text_still_takes_and_finds_numbers():
    db = DB()
    db.execute("CREATE TABLE events (amount REAL)")
    db.execute("INSERT INTO events (_key, amount) VALUES ('a', 950), ('b', 12.5)")
    with pytest.raises(OSError, match="expected Text, got 950"):
        db.execute("ALTER TABLE events ALTER COLUMN amount TYPE TEXT")
    # The column is still REAL: a number goes in, and the filter still counts the numbers.
    db.execute("INSERT INTO events (_key, amount) VALUES ('c', 999.5)")
    assert keys(db, "SELECT * FROM events WHERE amount > 900") == ["events/a", "events/c"]


def test_inside_a_transaction_a_refused_alter_fails_the_commit_and_changes_nothing():
    db = DB()
    load_events(db)
    ddl = db.schema_ddl("events")
    db.execute("BEGIN")
    db.execute("INSERT INTO events (_key, name) VALUES ('t', 'w')")
    db.execute("ALTER TABLE events ALTER COLUMN name TYPE INTEGER")
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    assert db.schema_ddl("events") == ddl
    assert db.get("events/t") is None


GENERATED = [
    # (document members, expected generated value)
    ({"given": "ann", "last": "lee"}, "LEE"),
    ({"given": "bo"}, None),
    ({"given": "cy", "last": None}, None),
    ({"given": "di", "last": 5}, "5"),
    ({"given": "ed", "last": ""}, ""),
]


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_a_generated_upper_over_a_missing_or_null_member_is_null(tmp_path, compact_between):
    def load(db):
        db.execute("CREATE TABLE people (given TEXT, last JSON, "
                   "shout TEXT GENERATED AS (UPPER(last)), low TEXT GENERATED AS (LOWER(last)), "
                   "whole TEXT GENERATED AS (given || last))")
        for i, (members, _) in enumerate(GENERATED):
            cols = ["_key"] + list(members)
            db.execute(f"INSERT INTO people ({', '.join(cols)}) VALUES "
                       f"({', '.join('$%d' % (n + 1) for n in range(len(cols)))})",
                       [f"p{i}"] + [members[c] for c in cols[1:]])

    def change(db):
        # An UPDATE that takes a value away makes the column null again.
        db.execute("UPDATE people SET last = NULL WHERE _key = 'p0'")
        db.execute("UPDATE people SET last = 'ray' WHERE _key = 'p1'")

    def check(db, road):
        expected = {f"p{i}": want for i, (_, want) in enumerate(GENERATED)}
        expected["p0"], expected["p1"] = None, "RAY"
        for key, want in expected.items():
            doc = json.loads(db.get(f"people/{key}"))
            assert doc["shout"] == want, (road, key)
            assert doc["low"] == (want.lower() if want is not None else None), (road, key)
        assert keys(db, "SELECT * FROM people WHERE shout IS NULL") == \
            ["people/p0", "people/p2"], road
        # Concatenation reads a missing member as empty text, as before.
        assert json.loads(db.get("people/p0"))["whole"] == "ann", road

    on_every_road(tmp_path, load, change, check, compact_between)
