"""Date parts and DATE_TRUNC read the texts people store dates in: a full date, and a date and
time without an offset (sqlite3's own "2023-11-14 22:13:20"), as UTC, beside RFC 3339 with its
offset. A text that is no date gives null for every part, so it makes no year-0 group and
matches no year. Each case runs with and without a btree on the member, live and reopened."""
import datetime
import json

import pytest

from quorvel import DB

# value: (YEAR, QUARTER, MONTH, DAY, DOW, HOUR, MINUTE, SECOND, DATE_TRUNC('hour', …))
DATES = {
    "plain": ("2023-11-14", (2023, 4, 11, 14, 2, 0, 0, 0, "2023-11-14T00:00:00+00:00")),
    "space": ("2023-11-14 22:13:20", (2023, 4, 11, 14, 2, 22, 13, 20, "2023-11-14T22:00:00+00:00")),
    "t": ("2023-11-14T22:13:20", (2023, 4, 11, 14, 2, 22, 13, 20, "2023-11-14T22:00:00+00:00")),
    "minutes": ("2023-11-14T22:13", (2023, 4, 11, 14, 2, 22, 13, 0, "2023-11-14T22:00:00+00:00")),
    "fraction": ("2023-11-14 22:13:20.250", (2023, 4, 11, 14, 2, 22, 13, 20,
                                             "2023-11-14T22:00:00+00:00")),
    "leap": ("2016-12-31 23:59:60", (2016, 4, 12, 31, 6, 23, 59, 59, "2016-12-31T23:00:00+00:00")),
    # RFC 3339 keeps reading its offset: the parts are UTC's.
    "offset": ("2023-11-14T22:13:20-03:00", (2023, 4, 11, 15, 3, 1, 13, 20,
                                              "2023-11-15T01:00:00+00:00")),
    "newyear": ("2024-01-01", (2024, 1, 1, 1, 1, 0, 0, 0, "2024-01-01T00:00:00+00:00")),
}
NO_DATES = {"words": "not a date", "no_day": "2023-11-31", "short": "2023-1-4",
            "hour24": "2023-11-14 24:00:00", "tail": "2023-11-14 22:13:20 UTC",
            "empty": "", "lone_offset": "2023-11-14Z"}
PARTS = ["YEAR", "QUARTER", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND"]


def put_events(db):
    rows = [(k, v) for k, (v, _) in DATES.items()] + list(NO_DATES.items()) + [("number", 17)]
    for key, value in rows:
        db.put(f"ev/{key}", json.dumps({"_collection": "ev", "d": value}))
    db.put("ev/missing", json.dumps({"_collection": "ev"}))


@pytest.fixture(params=[(False, False), (True, False), (False, True), (True, True)],
                ids=["plain-live", "btree-live", "plain-reopened", "btree-reopened"])
def events(request, tmp_path):
    indexed, reopen = request.param
    path = str(tmp_path / "db")
    db = DB(path)
    if indexed:
        db.execute("CREATE INDEX ON ev USING btree (d)")
    put_events(db)
    if reopen:
        db.close()
        db = DB(path)
    yield db
    db.close()


def rows_by_key(db, sql):
    out = {}
    for h in db.query(sql):
        out[h.slug.split("/", 1)[1]] = json.loads(h.payload)
    return out


def test_every_part_reads_plain_dates_and_is_null_for_no_date(events):
    items = ", ".join(f"{p}(d) AS {p.lower()}" for p in PARTS)
    got = rows_by_key(events, f"SELECT {items}, DATE_TRUNC('hour', d) AS h FROM ev")
    names = [p.lower() for p in PARTS] + ["h"]
    for key, (_, want) in DATES.items():
        assert [got[key].get(n) for n in names] == list(want), key
    for key in list(NO_DATES) + ["number", "missing"]:
        assert [got[key].get(n) for n in names] == [None] * len(names), key


def test_conditions_and_groups_read_plain_dates(events):
    def keys(sql):
        return sorted(h.slug.split("/", 1)[1] for h in events.query(sql))

    in_2023 = sorted(k for k, (_, w) in DATES.items() if w[0] == 2023)
    assert keys("SELECT * FROM ev WHERE YEAR(d) = 2023") == in_2023
    assert keys("SELECT * FROM ev WHERE HOUR(d) = 22") == \
        sorted(k for k, (_, w) in DATES.items() if w[5] == 22)
    assert keys("SELECT * FROM ev WHERE DATE_TRUNC('day', d) = '2023-11-14T00:00:00+00:00'") == \
        sorted(k for k, (_, w) in DATES.items() if w[8].startswith("2023-11-14"))
    assert keys("SELECT * FROM ev WHERE YEAR(d) IS NULL") == \
        sorted(list(NO_DATES) + ["number", "missing"])
    assert keys("SELECT * FROM ev WHERE YEAR(d) = 0") == []
    groups = {json.dumps(r.get("y")): r["n"] for r in
              (json.loads(h.payload) for h in
               events.query("SELECT YEAR(d) AS y, COUNT(*) AS n FROM ev GROUP BY y"))}
    assert groups == {"2016": 1, "2023": 6, "2024": 1, "null": len(NO_DATES) + 2}


def test_week_cuts_to_the_iso_monday_and_groups_by_it(events):
    # Against Python's datetime: the Monday of the UTC date's ISO week, at midnight.
    def monday(text):
        day = datetime.datetime.fromisoformat(text).date()
        return f"{day - datetime.timedelta(days=day.weekday())}T00:00:00+00:00"

    got = rows_by_key(events, "SELECT DATE_TRUNC('week', d) AS w, DATE_TRUNC('WEEK', d) AS u FROM ev")
    for key, (_, want) in DATES.items():
        assert got[key] == {"w": monday(want[8]), "u": monday(want[8])}, key
    for key in list(NO_DATES) + ["number", "missing"]:
        assert got[key] == {"w": None, "u": None}, key
    weeks = {r["w"]: r["n"] for r in (json.loads(h.payload) for h in events.query(
        "SELECT DATE_TRUNC('week', d) AS w, COUNT(*) AS n FROM ev GROUP BY w"))}
    want_weeks = {}
    for _, want in DATES.values():
        want_weeks[monday(want[8])] = want_weeks.get(monday(want[8]), 0) + 1
    want_weeks[None] = len(NO_DATES) + 2
    assert weeks == want_weeks
    # COUNT(DISTINCT …) feeds the groups a document at a time: the same weeks, and a
    # grouped key beside a plain one.
    distinct = {r["w"]: r["n"] for r in (json.loads(h.payload) for h in events.query(
        "SELECT DATE_TRUNC('week', d) AS w, COUNT(DISTINCT d) AS n FROM ev GROUP BY w"))}
    # (The texts are distinct; the missing member counts no value.)
    assert distinct == {**want_weeks, None: len(NO_DATES) + 1}
    pairs = {(r["w"], r["y"]): r["n"] for r in (json.loads(h.payload) for h in events.query(
        "SELECT DATE_TRUNC('week', d) AS w, YEAR(d) AS y, COUNT(*) AS n FROM ev GROUP BY w, y"))}
    assert sum(pairs.values()) == len(DATES) + len(NO_DATES) + 2
    assert all(w is None or int(w[:4]) in (y, y - 1, y + 1) for w, y in pairs if y is not None)
    assert sorted(h.slug for h in events.query(
        "SELECT * FROM ev WHERE DATE_TRUNC('week', d) = '2023-11-13T00:00:00+00:00'")) == \
        sorted(f"ev/{k}" for k, (_, w) in DATES.items() if monday(w[8]) == "2023-11-13T00:00:00+00:00")


@pytest.mark.parametrize("sql", [
    "SELECT DATE_TRUNC('{}', d) AS w FROM ev",
    "SELECT * FROM ev WHERE DATE_TRUNC('{}', d) = '2023-11-13T00:00:00+00:00'",
    "SELECT DATE_TRUNC('{}', d) AS w, COUNT(*) AS n FROM ev GROUP BY w",
    "SELECT DATE_TRUNC('{}', '2023-11-14') AS w FROM nothing_here",
])
def test_an_unknown_unit_is_refused_naming_it_and_the_units(events, sql):
    for unit in ["fortnight", "decade", "weeks", ""]:
        with pytest.raises(OSError, match=(
                f"^invalid value: DATE_TRUNC does not know the unit '{unit}'; its units are "
                "year, quarter, month, week, day, hour, minute, second$")):
            events.query(sql.format(unit))
    # A parameter bound to an unknown unit is refused the same way.
    with pytest.raises(OSError, match="does not know the unit 'fortnight'"):
        events.query(sql.replace("'{}'", "$1"), ["fortnight"])
    assert len(events.query("SELECT * FROM ev")) == len(DATES) + len(NO_DATES) + 2


def test_a_quoted_date_is_read_as_the_same_text_in_a_member(events):
    # Every form a member is read in, and the texts that are no date, as literals.
    items = ", ".join(f"{p}(d) AS {p.lower()}" for p in PARTS)
    by_member = rows_by_key(events, f"SELECT {items}, DATE_TRUNC('month', d) AS m FROM ev")
    for key, text in [(k, v) for k, (v, _) in DATES.items()] + list(NO_DATES.items()):
        literal = ", ".join(f"{p}('{text}') AS {p.lower()}" for p in PARTS)
        rows = events.query(f"SELECT {literal}, DATE_TRUNC('month', '{text}') AS m FROM ev")
        assert {h.payload for h in rows} == {json.dumps(by_member[key], separators=(",", ":"))}, key
    assert len(events.query("SELECT * FROM ev WHERE YEAR('2023-11-14') = 2023")) == \
        len(DATES) + len(NO_DATES) + 2
    assert events.query("SELECT * FROM ev WHERE YEAR('2023-11-14') = 2024") == []
    assert events.query("SELECT * FROM ev WHERE MONTH('not a date') IS NOT NULL") == []
    assert len(events.query(
        "SELECT * FROM ev WHERE DATE_TRUNC('month', '2023-11-14 22:13:20') = "
        "'2023-11-01T00:00:00+00:00'")) == len(DATES) + len(NO_DATES) + 2
