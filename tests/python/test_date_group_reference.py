"""GROUP BY DATE_TRUNC of a member, checked against the same truncation worked out one document
at a time. Random readings hold their "ts" in every form the date functions read (RFC 3339
with Z or an offset, a fraction of any length, "t" or " " between date and time, no seconds,
no offset, a date alone, a leap second), texts that are no date (a day or hour that cannot
be, a short month, trailing text), JSON escapes inside a date, numbers, null, other kinds and
a missing member, with "v" a float, an integer (some beyond 2^53), a text or missing.

Each round groups them by one unit (any of the eight, in any case) and must give:
- the rows, in order and to the byte, of the same select with a COUNT(DISTINCT …) beside it,
  which feeds the groups a document at a time through the scalar function;
- the groups of the plain select of each document's truncation, in the order first met, with
  their counts, and each truncation the one Python's datetime gives.
It runs on every road (live, log replay, checkpoint reopen, paged open) and with the scan cut
into morsels of a few documents (QV_FORCE_PARALLEL_SCAN), so that ranges are folded together.
Shown to fail by writing each group's truncated instant one second early in the grouping by
instants: the first round's groups then differ from the rows fed one at a time.

Seeded (QV_DATEGROUP_SEED), a fixed count of rounds (QV_DATEGROUP_SECONDS=<n> soaks n seconds
instead). A failure is shrunk to the fewest readings that still fail and printed."""
import datetime
import json
import os
import random
import re

from case_rounds import rounds
from roads import on_every_road
from shrinking import drop_chunks_while_failing

SEED = int(os.environ.get("QV_DATEGROUP_SEED", "20261217"))
ROUNDS = 10
UNITS = ["year", "quarter", "month", "week", "day", "hour", "minute", "second"]

FORM = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[Tt ]([0-9]{2}):([0-9]{2})"
                  r"(?::([0-9]{2})(?:\.[0-9]+)?)?(?:[Zz]|([+-])([0-9]{2}):([0-9]{2}))?)?\Z")
EPOCH = datetime.date(1970, 1, 1).toordinal()


def utc_seconds(text):
    """Whole UTC seconds of a text the date functions read, by datetime; None for others."""
    m = FORM.match(text)
    if not m:
        return None
    y, mo, d = (int(g) for g in m.groups()[:3])
    h, mi, s = (int(g or 0) for g in m.groups()[3:6])
    try:
        day = datetime.date(y, mo, d).toordinal() - EPOCH
    except ValueError:
        return None
    if h > 23 or mi > 59 or s > 60:
        return None
    offset = 0
    if m.group(7):
        oh, om = int(m.group(8)), int(m.group(9))
        if oh > 23 or om > 59:
            return None
        offset = (1 if m.group(7) == "+" else -1) * (oh * 3600 + om * 60)
    return day * 86400 + h * 3600 + mi * 60 + min(s, 59) - offset


def truncated(unit, value):
    if not isinstance(value, str):
        return None
    t = utc_seconds(value)
    if t is None:
        return None
    at = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    unit = unit.lower()
    if unit == "week":
        at = datetime.datetime.combine(at.date() - datetime.timedelta(days=at.weekday()),
                                       datetime.time())
    elif unit in ("year", "quarter", "month"):
        month = {"year": 1, "quarter": (at.month - 1) // 3 * 3 + 1, "month": at.month}[unit]
        at = datetime.datetime(at.year, month, 1)
    else:
        keep = {"day": 3, "hour": 4, "minute": 5, "second": 6}[unit]
        at = datetime.datetime(*[at.year, at.month, at.day, at.hour, at.minute, at.second][:keep])
    return (f"{at.year:04}-{at.month:02}-{at.day:02}T{at.hour:02}:{at.minute:02}:"
            f"{at.second:02}+00:00")


def random_instant(rng):
    # Around the epoch (days before it round down), in this century, or anywhere from year 2
    # to 9998 (so that an offset never leaves Python's years).
    r = rng.random()
    if r < 0.3:
        return rng.randrange(-86400 * 40, 86400 * 40)
    if r < 0.8:
        return 1700000000 + rng.randrange(-86400 * 800, 86400 * 800)
    return rng.randrange(-62100000000, 253300000000)


def random_ts(rng):
    """A JSON text for "ts", or None for a missing member."""
    r = rng.random()
    if r < 0.05:
        return None
    if r < 0.12:
        return json.dumps(rng.choice([1700000000, -5, 1.5e9, None, True, {"ts": "2024-01-01"},
                                      ["2024-01-01"], 0]))
    if r < 0.22:
        return json.dumps(rng.choice([
            "", "not a date", "2023-13-01", "2023-11-31", "2023-02-29", "2023-1-4",
            "2023-11-14 24:00:00", "2023-11-14T22:60:00", "2023-11-14T22:13:61",
            "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20+05:60", "2023-11-14Z",
            "2023-11-14T", "2023-11-14T22:13:20.", "2023-11-14T22:13.5Z", "12023-11-14",
            "2023-11-14 22:13:20 UTC", " 2023-11-14", "2023-11-14T22:13:20+0100",
            "2023/11/14", "2023-11-14t22", "٢٠٢٣-11-14"]))
    at = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=random_instant(rng))
    text = f"{at.year:04}-{at.month:02}-{at.day:02}"
    if rng.random() < 0.85:
        text += rng.choice("TTTt ") + f"{at.hour:02}:{at.minute:02}"
        if rng.random() < 0.85:
            text += ":60" if rng.random() < 0.03 else f":{at.second:02}"
            if rng.random() < 0.3:
                text += "." + "".join(rng.choice("0123456789")
                                      for _ in range(rng.randint(1, 12)))
        text += rng.choice(["Z", "Z", "z", "", "+00:00", "-03:30", "+05:45", "+23:59",
                            "-23:59"])
    quoted = json.dumps(text)
    if rng.random() < 0.08:
        # An escape inside the text: the same date to the reader.
        at_digit = rng.choice([i for i, c in enumerate(quoted) if c.isdigit()])
        quoted = quoted[:at_digit] + "\\u%04x" % ord(quoted[at_digit]) + quoted[at_digit + 1:]
    return quoted


def random_v(rng):
    r = rng.random()
    if r < 0.08:
        return None
    if r < 0.14:
        return rng.choice(['"7"', "null", "true", "[1]", str(2**53 + 1), str(-(2**63)),
                           str(2**64 - 1), "1e3", "-2.5E-3", "0.1", "-0.0", "123.25",
                           "1.7976931348623157e308", "5e-324"])
    if r < 0.4:
        return str(rng.randint(-1000, 1000))
    return repr(rng.uniform(-1e6, 1e6))


def random_reading(rng):
    """A reading's JSON text, without its collection."""
    members = []
    ts, v = random_ts(rng), random_v(rng)
    if ts is not None:
        members.append(f'"ts": {ts}')
    if v is not None:
        members.append(f'"v": {v}')
    if rng.random() < 0.3:
        members.append('"note": "{\\"ts\\": 1} [x]"')
    rng.shuffle(members)
    if rng.random() < 0.05 and ts is not None:
        # A repeated member: the last one counts, for every reader.
        members.insert(0, '"ts": "1999-01-01T00:00:00Z"')
    return "{" + ", ".join(members) + "}"


def stored(text):
    return '{"_collection": "r"' + (", " + text[1:] if text != "{}" else "}")


def grouped_sql(unit):
    return (f"SELECT DATE_TRUNC('{unit}', ts) AS d, COUNT(*) AS n, SUM(v) AS s, AVG(v) AS a, "
            f"MIN(v) AS lo, MAX(ts) AS hi FROM r GROUP BY d")


def mismatch(db, unit, texts):
    """What differs between the roads for these readings, or None."""
    grouped = [h.payload for h in db.query(grouped_sql(unit))]
    one_at_a_time = [json.dumps({k: v for k, v in json.loads(h.payload).items() if k != "dv"},
                                separators=(",", ":"), sort_keys=True)
                     for h in db.query(grouped_sql(unit).replace(
                         " FROM r", ", COUNT(DISTINCT v) AS dv FROM r"))]
    if grouped != one_at_a_time:
        return f"grouped rows\n  {grouped}\ndiffer from the rows fed one at a time\n" \
               f"  {one_at_a_time}"
    rows = db.query(f"SELECT _key, DATE_TRUNC('{unit}', ts) AS d FROM r")
    order, counts = [], {}
    for h in rows:
        d = json.loads(h.payload).get("d")
        doc = json.loads(texts[int(h.slug.split("/")[1])])
        want = truncated(unit, doc.get("ts"))
        if d != want:
            return f"{doc.get('ts')!r} truncates to {d!r}; datetime says {want!r}"
        if d not in counts:
            order.append(d)
        counts[d] = counts.get(d, 0) + 1
    got = [(json.loads(p).get("d"), json.loads(p)["n"]) for p in grouped]
    want = [(d, counts[d]) for d in order]
    if got != want:
        return f"groups {got}\nwhere the documents one by one make {want}"
    return None


def failures(tmp_path, monkeypatch, unit, texts):
    """Each road's mismatch, with and without the scan cut into small morsels."""
    found = []

    def load(db):
        db.put_many([(f"r/{i}", stored(t)) for i, t in enumerate(texts)])

    def check(db, road):
        for forced in ("0", "1"):
            monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
            problem = mismatch(db, unit, texts)
            if problem:
                found.append(f"{road}, forced parallel {forced}: {problem}")
        monkeypatch.delenv("QV_FORCE_PARALLEL_SCAN")

    on_every_road(tmp_path, load, lambda db: None, check)
    return found


def test_grouping_by_a_truncated_date_matches_each_document_truncated(tmp_path, monkeypatch):
    rng = random.Random(SEED)
    for round_no in rounds(ROUNDS, "QV_DATEGROUP_SECONDS"):
        unit = UNITS[round_no % len(UNITS)]
        unit = rng.choice([unit, unit.upper(), unit.capitalize()])
        texts = [random_reading(rng) for _ in range(rng.randint(20, 400))]
        where = tmp_path / f"round{round_no}"
        where.mkdir()
        found = failures(where, monkeypatch, unit, texts)
        if not found:
            continue
        tries = [0]

        def fails(fewer):
            tries[0] += 1
            spot = tmp_path / f"shrink{round_no}_{tries[0]}"
            spot.mkdir()
            return bool(failures(spot, monkeypatch, unit, fewer))

        small = drop_chunks_while_failing(texts, fails)
        raise AssertionError(
            f"seed {SEED} round {round_no}, unit {unit!r}: {found[0]}\nreproduction: "
            f"put these as r/0, r/1, … with \"_collection\": \"r\", then {grouped_sql(unit)}\n"
            + "\n".join(small))
