"""Randomized differential test of expressions against an evaluator written here from the
README's rules (and, where the README is silent, from the documented rules of each function).

Random documents of collection d (texts with letter case, accents, Turkish dotted and
dotless i, Greek sigma, sharp s, ligatures, emoji and Unicode white space; timestamps in
RFC 3339 with offsets, fractions and leap seconds, plain dates and times without an offset
(which the date parts and DATE_TRUNC read as UTC), dates and times of other forms and texts
that are no date at all (null for every date part), each also given to a date function as
a quoted literal, read as the same text in a member; small and big integers and floats; nested objects and arrays;
null and missing members) are queried with random expressions: text and date functions,
AGE_DAYS and AGE_HOURS, DATE_TRUNC (its week the ISO week's Monday, by Python's datetime;
a unit it does not know refused when read), JSON_ARRAY_LENGTH, JSON paths (-> and ->>, nested), CASE
and score columns in select lists; date parts, DATE_TRUNC (also IS NULL), JSON paths (also
BETWEEN and IN), @>, = ANY, IN and NOT IN (null in the list), LIKE and ILIKE, NOT and OR in
WHERE; arithmetic over members and JSON paths in ORDER BY (a score: it descends unless ASC
is written; a value that is missing or not a number reads 0, a zero divisor gives 0, and
* and / bind before + and -); JSON paths and column aliases in ORDER BY (an alias ascends
like a field), and one or two computed columns in GROUP BY (with HAVING) and DISTINCT.
Every query runs on every road: no index, every scan cut into morsels run in parallel,
btree indexes on the members it reads made before and after the puts, hash, gin, gist, a
durable database reopened from its log and from a checkpoint, and open_paged. Each road's
rows must be the evaluator's, taken in that road's member order; the ages are compared at
the second before and the second after the query.

An error is never agreement: a query that raises fails the test. Shapes the grammar rightly
refuses are not generated, each for its reason:
- AS after LEN, LENGTH, LOWER, UPPER, TRIM, LTRIM, RTRIM, CONCAT, REPLACE, SUBSTRING: these
  items end at their ")" (their column is named after the call);
- arithmetic in a select list other than around a score function, and `%`: no such operator;
- a text function, or JSON_ARRAY_LENGTH, in WHERE: only the date parts and DATE_TRUNC are
  conditions; NOT ILIKE / NOT LIKE: only NOT (…) negates them;
- `<`, `>`, `<=`, `>=` against a text literal: a collection's range conditions take numbers;
- GROUP BY or ORDER BY a function call: they name a function column by its alias;
- a score column in a select that groups: a group has no one document to score.

Counts the compared answers and asserts a floor. Seeded (QV_EXPR_SEED), a fixed
count of rounds (QV_EXPR_SECONDS=<n> soaks n seconds instead). A failure is shrunk to a few documents and
the simplest query that still fails, and printed as a reproduction."""
import datetime
import json
import os
import random
import re
import time

import pytest

from quorvel import DB
from raised import Raised
from shrinking import drop_chunks_while_failing
from value_order import MISSING, rank, value_key
from case_rounds import rounds

SEED = int(os.environ.get("QV_EXPR_SEED", "20261216"))
EXPR_ROUNDS = 35

TEXTS = ["Élan", "élan", "ÉLAN", "straße", "STRASSE", "Straße", "ıİ", "İstanbul", "ISTANBUL",
         "istanbul", "ΣΟΦΟΣ", "σοφος", "Σοφός", "ΘΑΛΑΣΣΑ", "ǅemal", "ﬁne", "ŉ", " \u3000pad\t",
         "\u00a0x\u2003", "😀 emoji", "", "a%b", "Ab", "ab", "abc abc", "Mixed Case", "a_b",
         "Ärger", "ärger", "日本語", "x\u2028"]
STAMPS = ["2024-05-01T10:20:30Z", "2024-02-29T23:59:60Z", "2023-12-31T23:30:00-01:00",
          "2024-01-01T00:30:00+02:00", "2024-07-04t08:00:00.5z", "2024-07-04 08:00:00.123456+05:30",
          "1999-12-31T23:59:59.999999999Z", "2000-03-05T12:00:00.1234567891Z",
          "2021-10-10T10:10:10+23:59", "2020-02-29T00:00:00Z", "2024-11-03T01:59:59-04:00",
          # Not RFC 3339: no such day, plain forms, no offset, an hour 24, a bad offset.
          "2023-02-29T10:00:00Z", "2024-5-1", "2024-05-01", "2024-05-01T10:20",
          "2024-05-01T24:00:00Z", "2024-05-01T10:20:30", "2024-05-01T10:20:30+24:00",
          "2024-05-01T10:20:30.Z", " 2024-05-01T10:20:30Z", "not a date", "", "２０２４-05-01T10:20:30Z",
          # Plain: sqlite3's own form, a fraction, minutes with an offset, a leap second;
          # then near misses.
          "2023-11-14 22:13:20", "2024-05-01 10:20:30.25", "2024-05-01T10:20+02:00",
          "2016-12-31 23:59:60", "2024-05-01 10:20:30 ", "2024-05-01Z", "2024-05-01T10",
          "2024-05-01 10:20:30.", "2023-02-29", "2024-12-31"]
NUMBERS = [0, 1, 2, 3, -1, -7, 10, 2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 2**63,
           2**64 - 1, 0.5, -0.0, 2.5, -1.5, 3.0, 9007199254740992.0]
PLAIN = [None, True, False]
WHITE = set(map(chr, [9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F,
                      0x3000] + list(range(0x2000, 0x200B))))
FIELDS = ["s", "t", "n", "m", "o", "arr"]


def random_scalar(rng):
    r = rng.random()
    if r < 0.35:
        return rng.choice(TEXTS)
    if r < 0.55:
        return rng.choice(STAMPS)
    if r < 0.9:
        return rng.choice(NUMBERS)
    return rng.choice(PLAIN)


def random_member(rng, field):
    """Mostly the kind the field is meant for, now and then any other, null or missing."""
    r = rng.random()
    if r < 0.08:
        return MISSING
    if r < 0.2:
        return random_scalar(rng)
    if field == "s":
        return rng.choice(TEXTS)
    if field == "t":
        return rng.choice(STAMPS) if rng.random() < 0.9 else rng.choice([1700000000, 2.5])
    if field in ("n", "m"):
        return rng.choice(NUMBERS)
    if field == "o":
        o = {}
        for key in ("k", "n", "z"):
            if rng.random() < 0.75:
                o[key] = (random_scalar(rng) if key != "n" or rng.random() < 0.3
                          else {"m": random_scalar(rng)} if rng.random() < 0.8 else [1, 2])
        return o
    return [rng.choice(["a", "b", "É", 1, 2, 3, None, True]) for _ in range(rng.randrange(4))]


def random_docs(rng, n):
    docs = []
    for i in range(n):
        coll = "d" if rng.random() < 0.9 else "e"
        doc = {"_collection": coll, "x": rng.randrange(-3, 4)}
        for f in FIELDS:
            v = random_member(rng, f)
            if v is not MISSING:
                doc[f] = v
        docs.append((f"{coll}/k{i:03d}", doc))
    for _ in range(n // 10):  # second versions move to the end of the members
        slug, doc = docs[rng.randrange(len(docs))]
        doc = dict(doc, s=rng.choice(TEXTS))
        docs.append((slug, doc))
    return docs


# ---- the reference rules

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same_value(v, x):
    """Equality of the collection conditions: numbers by exact value (1 = 1.0), every other
    value by kind and JSON text."""
    if is_num(v) and is_num(x):
        return v == x
    if is_num(v) or is_num(x):
        return False
    return type(v) is type(x) and json.dumps(v, sort_keys=True) == json.dumps(x, sort_keys=True)


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def trim(s, start=True, end=True):
    b, e = 0, len(s)
    while start and b < e and s[b] in WHITE:
        b += 1
    while end and e > b and s[e - 1] in WHITE:
        e -= 1
    return s[b:e]


def like(text, pattern, fold):
    """Containment: the pieces between % occur in order anywhere, without overlapping; ILIKE
    lower-cases both sides fully, with the final sigma as the ordinary one."""
    if fold:
        text, pattern = text.lower().replace("ς", "σ"), pattern.lower().replace("ς", "σ")
    at = 0
    for piece in [p for p in trim(pattern).split("%") if p]:
        found = text.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return True


RFC3339 = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})"
                     r"(?:\.([0-9]+))?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))\Z")
EPOCH = datetime.date(1970, 1, 1).toordinal()


def seconds_of(m, y, mo, d, h, mi, s):
    """(seconds since the epoch, nanoseconds) of a matched date and time whose fraction is
    group 7 and offset groups 9 to 11 of `m`; None for a day or time that cannot be."""
    try:
        day = datetime.date(y, mo, d).toordinal() - EPOCH
    except ValueError:
        return None
    if h > 23 or mi > 59 or s > 60:
        return None
    offset = 0
    if m.group(9):
        oh, om = int(m.group(10)), int(m.group(11))
        if oh > 23 or om > 59:
            return None
        offset = (1 if m.group(9) == "+" else -1) * (oh * 3600 + om * 60)
    nanos = int((m.group(7) or "")[:9].ljust(9, "0"))
    return day * 86400 + h * 3600 + mi * 60 + min(s, 59) - offset, nanos


def instant(text):
    """(epoch seconds, nanoseconds) of an RFC 3339 date-time; a leap second reads as :59."""
    m = RFC3339.match(text)
    if not m:
        return None
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    return seconds_of(m, y, mo, d, h, mi, s)


DATE_TIME = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[Tt ]([0-9]{2}):([0-9]{2})"
                       r"(?::([0-9]{2})(?:\.([0-9]+))?)?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))?)?\Z")


def date_time(text):
    """What the date parts and DATE_TRUNC read: RFC 3339, and also a full date alone
    (midnight), a time without seconds and a time without an offset, read as UTC."""
    m = DATE_TIME.match(text)
    if not m:
        return None
    y, mo, d = (int(g) for g in m.groups()[:3])
    h, mi, s = (int(g or 0) for g in m.groups()[3:6])
    return seconds_of(m, y, mo, d, h, mi, s)


def civil(seconds):
    day, rest = divmod(seconds, 86400)
    date = datetime.date.fromordinal(day + EPOCH)
    return date, rest // 3600, rest // 60 % 60, rest % 60


def rfc_text(seconds, nanos):
    date, h, mi, s = civil(seconds)
    out = f"{date.year:04}-{date.month:02}-{date.day:02}T{h:02}:{mi:02}:{s:02}"
    if nanos:
        if nanos % 1000000 == 0:
            out += f".{nanos // 1000000:03}"
        elif nanos % 1000 == 0:
            out += f".{nanos // 1000:06}"
        else:
            out += f".{nanos:09}"
    return out + "+00:00"


def date_part(name, v):
    if not isinstance(v, str):
        return None
    t = date_time(v)
    if t is None:
        return None
    date, h, mi, s = civil(t[0])
    return {"YEAR": date.year, "QUARTER": (date.month - 1) // 3 + 1, "MONTH": date.month,
            "DAY": date.day, "DOW": date.isoweekday() % 7, "HOUR": h, "MINUTE": mi,
            "SECOND": s}[name]


def date_trunc(unit, v):
    t = date_time(v) if isinstance(v, str) else None
    if t is None:
        return None
    seconds, nanos = t
    date, h, mi, s = civil(seconds)
    day_start = seconds - (h * 3600 + mi * 60 + s)
    unit = unit.lower()
    if unit == "week":
        # Python's ISO weekday: the week starts on the Monday at 00:00 UTC.
        monday = date - datetime.timedelta(days=date.weekday())
        return rfc_text((monday.toordinal() - EPOCH) * 86400, 0)
    if unit in ("year", "quarter", "month"):
        month = {"year": 1, "quarter": (date.month - 1) // 3 * 3 + 1, "month": date.month}[unit]
        return rfc_text((datetime.date(date.year, month, 1).toordinal() - EPOCH) * 86400, 0)
    cut = {"day": day_start, "hour": day_start + h * 3600,
           "minute": day_start + h * 3600 + mi * 60, "second": seconds}.get(unit)
    return rfc_text(seconds, nanos) if cut is None else rfc_text(cut, 0)


TEXT_FUNCS = ["LEN", "LENGTH", "LOWER", "UPPER", "TRIM", "LTRIM", "RTRIM"]
DATE_FUNCS = ["YEAR", "QUARTER", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND"]
UNITS = ["year", "Quarter", "MONTH", "day", "hour", "minute", "second", "week", "Month", "WEEK"]
# Units DATE_TRUNC does not know: a statement naming one is refused as it is read.
UNKNOWN_UNITS = ["fortnight", "decade", "weeks", "", " day", "millennium", "isoweek"]


def date_arg(rng, fields):
    """The timestamp argument of a date function: one of `fields`, or now and then a quoted
    date literal, which the function reads as it reads the same text in a member."""
    if rng.random() < 0.2:
        return ("lit", rng.choice(STAMPS))
    return rng.choice(fields)


def arg_sql(a):
    return f"'{a[1]}'" if isinstance(a, tuple) else a


def arg_value(a, doc):
    return a[1] if isinstance(a, tuple) else doc.get(a)


def text_func(name, v):
    if not isinstance(v, str):
        return None
    return {"LEN": len, "LENGTH": len, "LOWER": str.lower, "UPPER": str.upper, "TRIM": trim,
            "LTRIM": lambda s: trim(s, end=False), "RTRIM": lambda s: trim(s, start=False)}[name](v)


def path_value(doc, base, keys, as_text):
    """The value at base->k1->…; arrays are not entered. ->> gives text: a string as it is,
    anything else its compact JSON."""
    v = doc.get(base, MISSING)
    for k in keys:
        if not isinstance(v, dict) or k not in v:
            return MISSING
        v = v[k]
    if as_text and v is not MISSING and not isinstance(v, str):
        return compact(v)
    return v


def case_holds(left, op, x):
    """A CASE condition: a missing member compares as null; numbers by exact value, strings
    by their bytes; ILIKE between texts."""
    if op == "=":
        return same_value(left, x)
    if op == "<>":
        return not same_value(left, x)
    if op == "ILIKE":
        return isinstance(left, str) and isinstance(x, str) and like(left, x, True)
    if is_num(left) and is_num(x):
        a, b = left, x
    elif isinstance(left, str) and isinstance(x, str):
        a, b = left.encode(), x.encode()
    else:
        return False
    return {"<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]


# ---- expressions: tuples that print as SQL and evaluate here

def literal(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, list):
        return "[" + ", ".join(literal(x) for x in v) + "]"
    return repr(v) if isinstance(v, float) else str(v)


def cased(rng, name):
    return rng.choice([name, name.lower(), name.capitalize()])


def path_sql(base, keys, as_text):
    arrows = ["->"] * len(keys)
    if as_text:
        arrows[-1] = "->>"
    return base + "".join(f"{a}'{k}'" for a, k in zip(arrows, keys))


def random_path(rng):
    keys = rng.choice([["k"], ["n"], ["z"], ["n", "m"], ["n", "m"], ["k", "m"]])
    return ("path", "o", keys, rng.random() < 0.5)


def random_item(rng, aliased):
    """A select-list expression; `aliased` asks for a form that takes AS."""
    r = rng.random()
    if r < 0.25 and not aliased:
        return ("fn", cased(rng, rng.choice(TEXT_FUNCS)), rng.choice(["s", "s", "t", "n"]))
    if r < 0.45:
        return ("fn", cased(rng, rng.choice(DATE_FUNCS)), date_arg(rng, ["t", "t", "t", "s", "n"]))
    if r < 0.52:
        return ("fn", cased(rng, "JSON_ARRAY_LENGTH"), rng.choice(["arr", "o", "s"]))
    if r < 0.62:
        return ("trunc", rng.choice(UNITS), date_arg(rng, ["t", "t", "s"]))
    if r < 0.66:
        return ("fn", cased(rng, rng.choice(["AGE_DAYS", "AGE_HOURS"])), date_arg(rng, ["t", "t", "n"]))
    if r < 0.72 and not aliased:
        f = rng.choice(["s", "s", "n"])
        return rng.choice([("concat", f, rng.choice(["x", "é-", " ", ""])),
                           ("replace", f, rng.choice(["a", "ß", "", "Σ", " "]), rng.choice(["", "-", "ΣΣ"])),
                           ("substr", f, rng.randrange(0, 5), rng.randrange(0, 4))])
    if r < 0.82:
        return random_path(rng)
    if r < 0.87 and not aliased:
        # A score column: BM25 without its index scores 0, the arithmetic decides.
        return ("score", random_score(rng, paths=True))
    branches = []
    for _ in range(rng.randrange(1, 3)):
        f = rng.choice(["n", "m", "s"])
        op = rng.choice(["=", "<>", "<", ">", "<=", ">=", "ILIKE"])
        x = rng.choice(TEXTS) if op == "ILIKE" or f == "s" and rng.random() < 0.7 else rng.choice(NUMBERS + [None])
        branches.append((f, op, x, rng.choice(["p", "q", 1, None])))
    return ("case", branches, rng.choice(["e", 0, None]))


def item_sql(item):
    kind = item[0]
    if kind == "member":
        return item[1]
    if kind == "fn":
        return f"{item[1]}({arg_sql(item[2])})"
    if kind == "trunc":
        return f"DATE_TRUNC('{item[1]}', {arg_sql(item[2])})"
    if kind == "concat":
        return f"CONCAT({item[1]}, '{item[2]}')"
    if kind == "replace":
        return f"REPLACE({item[1]}, '{item[2]}', '{item[3]}')"
    if kind == "substr":
        return f"SUBSTRING({item[1]}, {item[2]}, {item[3]})"
    if kind == "path":
        return path_sql(*item[1:])
    if kind == "score":
        return f"BM25(s, 'qqq') + {score_sql(item[1])}"
    whens = " ".join(f"WHEN {f} {op} {literal(x)} THEN {literal(then)}" for f, op, x, then in item[1])
    return f"CASE {whens} ELSE {literal(item[2])} END"


def takes_alias(item):
    return not (item[0] in ("concat", "replace", "substr", "member")
                or item[0] == "fn" and item[1].upper() in TEXT_FUNCS)


def default_name(item):
    kind = item[0]
    if kind == "member":
        return item[1]
    if kind == "fn":
        return f"__FUNC__{item[1].upper()}__{item[2]}"
    if kind == "concat":
        return f"__FUNC__CONCAT__{item[1]}__{item[2]}"
    if kind == "replace":
        return f"__FUNC__REPLACE__{item[1]}__{item[2]}__{item[3]}"
    return f"__FUNC__SUBSTRING__{item[1]}__{item[2]}_{item[3]}"


def item_value(item, doc, now):
    """The column's value, MISSING when the row has no such member. A function of a member
    the document lacks gets null for that argument."""
    kind = item[0]
    if kind == "member":
        return doc.get(item[1], MISSING)
    if kind == "path":
        return path_value(doc, *item[1:])
    if kind == "score":
        return 0.0 + score(item[1], doc)
    if kind == "case":
        for f, op, x, then in item[1]:
            if case_holds(doc.get(f), op, x):
                return then
        return item[2]
    v = arg_value(item[2], doc) if kind in ("fn", "trunc") else doc.get(item[1])
    if kind == "fn":
        name = item[1].upper()
        if name in TEXT_FUNCS:
            return text_func(name, v)
        if name == "JSON_ARRAY_LENGTH":
            return len(v) if isinstance(v, list) else None
        if name in ("AGE_DAYS", "AGE_HOURS"):
            return age(v, 86400 if name == "AGE_DAYS" else 3600, now, epoch_seconds)
        return date_part(name, v)
    if kind == "trunc":
        return date_trunc(item[1], v)
    if kind == "concat":
        return (v if isinstance(v, str) else "") + item[2]
    if not isinstance(v, str):
        return None
    if kind == "replace":
        return v.replace(item[2], item[3])
    start = max(item[2], 1) - 1
    return v[start:start + item[3]]


# Conditions

def random_condition(rng, depth=0):
    r = rng.random()
    if depth == 0 and r < 0.08:
        return ("not", random_condition(rng, 1))
    if depth == 0 and r < 0.16:
        return ("or", random_condition(rng, 1), random_condition(rng, 1))
    r = rng.random()
    if r < 0.05:
        name = rng.choice([cased(rng, rng.choice(DATE_FUNCS)), "DATE_TRUNC"])
        return ("fnnull", name, date_arg(rng, ["t", "s", "n"]), rng.random() < 0.5)
    if r < 0.1:
        path = random_path(rng)
        if rng.random() < 0.5:
            lo = rng.choice(NUMBERS)
            return ("pathbetween", path, lo, lo + rng.choice([0, 1, 5]))
        return ("pathin", path, [rng.choice(TEXTS + NUMBERS + ["1", "2.5"]) for _ in range(rng.randrange(1, 4))])
    r = rng.random()
    if r < 0.25:
        name = cased(rng, rng.choice(DATE_FUNCS))
        f = date_arg(rng, ["t", "t", "s", "n"])
        form = rng.random()
        if form < 0.6:
            return ("datecmp", name, f, rng.choice(["=", "<>", "<", ">", "<=", ">="]),
                    rng.choice([0, 1, 2, 3, 4, 5, 10, 12, 20, 30, 59, 1999, 2023, 2024]))
        if form < 0.8:
            return ("datein", name, f, rng.sample([0, 1, 2, 5, 10, 2024, 2023], rng.randrange(1, 4)))
        lo = rng.choice([0, 1, 5, 2000])
        return ("datebetween", name, f, lo, lo + rng.choice([0, 3, 30]))
    if r < 0.35:
        t = rng.choice([s for s in STAMPS if "T" in s])
        unit = rng.choice(UNITS)
        want = date_trunc(unit, t) or t
        return ("trunc", unit, date_arg(rng, ["t", "t", "s"]), rng.choice(["=", "<>"]), want)
    if r < 0.5:
        path = random_path(rng)
        op = rng.choice(["=", "<>", "<", ">=", "IS NULL", "IS NOT NULL"])
        if op in ("<", ">="):
            x = rng.choice(NUMBERS)
        else:
            x = rng.choice(TEXTS + NUMBERS) if path[3] is False else rng.choice(TEXTS + ["1", "2.5"])
        return ("pathcmp", path, op, x)
    if r < 0.6:
        return ("contains", "arr", [rng.choice(["a", "b", "É", 1, 2, 3, True, None])
                                    for _ in range(rng.choice([1, 1, 2, 0]))])
    if r < 0.75:
        f = rng.choice(["n", "m", "s"])
        values = [rng.choice(NUMBERS + TEXTS[:6]) for _ in range(rng.randrange(1, 4))]
        kind = rng.choice(["any", "in", "notin", "notin"])
        if kind == "notin" and rng.random() < 0.5:
            values.append(None)
        return (kind, f, values)
    f = rng.choice(["s", "s", "t"])
    pattern = rng.choice(["é", "É%", "%ss%", "SS", "straße", "STRASSE", "i̇", "İ", "I", "ı", "σ",
                          "Σ%", "ς", "σοφοσ", "ΣΟΦΟΣ", "ΛΑΣ", "ärger", "%a%b%", "_", "%",
                          " ab ", "ﬁ", "FI", "fi", "2024%05", "日本", "😀"])
    return ("like", f, rng.choice(["LIKE", "ILIKE"]), pattern)


def cond_sql(c):
    kind = c[0]
    if kind == "not":
        return f"NOT ({cond_sql(c[1])})"
    if kind == "or":
        return f"({cond_sql(c[1])} OR {cond_sql(c[2])})"
    if kind == "fnnull":
        a = arg_sql(c[2])
        call = f"DATE_TRUNC('day', {a})" if c[1] == "DATE_TRUNC" else f"{c[1]}({a})"
        return f"{call} IS {'NOT ' if c[3] else ''}NULL"
    if kind == "pathbetween":
        return f"{path_sql(*c[1][1:])} BETWEEN {literal(c[2])} AND {literal(c[3])}"
    if kind == "pathin":
        return f"{path_sql(*c[1][1:])} IN ({', '.join(literal(v) for v in c[2])})"
    if kind == "datecmp":
        return f"{c[1]}({arg_sql(c[2])}) {c[3]} {c[4]}"
    if kind == "datein":
        return f"{c[1]}({arg_sql(c[2])}) IN ({', '.join(map(str, c[3]))})"
    if kind == "datebetween":
        return f"{c[1]}({arg_sql(c[2])}) BETWEEN {c[3]} AND {c[4]}"
    if kind == "trunc":
        return f"DATE_TRUNC('{c[1]}', {arg_sql(c[2])}) {c[3]} {literal(c[4])}"
    if kind == "pathcmp":
        text = path_sql(*c[1][1:])
        return f"{text} {c[2]}" if c[2].startswith("IS") else f"{text} {c[2]} {literal(c[3])}"
    if kind == "contains":
        return f"{c[1]} @> {literal(c[2])}"
    if kind == "any":
        return f"{c[1]} = ANY({literal(c[2])})"
    if kind in ("in", "notin"):
        return f"{c[1]} {'NOT IN' if kind == 'notin' else 'IN'} ({', '.join(literal(v) for v in c[2])})"
    return f"{c[1]} {c[2]} {literal(c[3])}"


def compare(v, op, x):
    """A collection condition on a value: = needs the value; <> holds for a missing one; the
    order operators take numbers only."""
    if op == "=":
        return v is not MISSING and same_value(v, x)
    if op == "<>":
        return v is MISSING or not same_value(v, x)
    if not is_num(v) or not is_num(x):
        return False
    return {"<": v < x, ">": v > x, "<=": v <= x, ">=": v >= x}[op]


def holds(c, doc):
    kind = c[0]
    if kind == "not":
        return not holds(c[1], doc)
    if kind == "or":
        return holds(c[1], doc) or holds(c[2], doc)
    if kind == "fnnull":
        a = arg_value(c[2], doc)
        v = date_trunc("day", a) if c[1] == "DATE_TRUNC" else date_part(c[1].upper(), a)
        return (v is not None) == c[3]
    if kind in ("pathbetween", "pathin"):
        v = path_value(doc, *c[1][1:])
        if kind == "pathbetween":
            return is_num(v) and c[2] <= v <= c[3]
        return v is not MISSING and any(same_value(v, x) for x in c[2])
    if kind in ("datecmp", "datein", "datebetween"):
        v = date_part(c[1].upper(), arg_value(c[2], doc))
        if kind == "datecmp":
            return compare(v, c[3], c[4])
        if kind == "datein":
            return any(same_value(v, x) for x in c[3]) if v is not None else False
        return is_num(v) and c[3] <= v <= c[4]
    if kind == "trunc":
        return compare(date_trunc(c[1], arg_value(c[2], doc)), c[3], c[4])
    if kind == "pathcmp":
        v = path_value(doc, *c[1][1:])
        if c[2] == "IS NULL":
            return v is MISSING or v is None
        if c[2] == "IS NOT NULL":
            return not (v is MISSING or v is None)
        return compare(v, c[2], c[3])
    v = doc.get(c[1], MISSING)
    if kind == "contains":
        return isinstance(v, list) and all(any(same_value(e, x) for e in v) for x in c[2])
    if kind in ("any", "in", "notin"):
        inside = v is not MISSING and any(same_value(v, x) for x in c[2])
        return not inside if kind == "notin" else inside
    return isinstance(v, str) and like(v, c[3], c[2] == "ILIKE")


# Scores: arithmetic for ORDER BY

def random_score(rng, depth=0, paths=False):
    r = rng.random()
    if depth >= 2 or (depth and r < 0.35):
        if paths and rng.random() < 0.25:
            return ("path", random_path(rng))
        return ("field", rng.choice(["n", "m", "n", "s"])) if rng.random() < 0.7 else \
            ("lit", rng.choice([0, 1, 2, 0.5, 3, 100]))
    if r < 0.45:
        return ("neg", random_score(rng, depth + 1, paths))
    return (rng.choice(["+", "-", "*", "/"]), random_score(rng, depth + 1, paths),
            random_score(rng, depth + 1, paths))


def score_sql(e):
    if e[0] == "field":
        return e[1]
    if e[0] == "path":
        return path_sql(*e[1][1:])
    if e[0] == "lit":
        return str(e[1])
    if e[0] == "neg":
        inner = score_sql(e[1])
        # "--" would open a comment: a space keeps two minus signs apart.
        return f"-({inner})" if e[1][0] in PRECEDENCE else f"- {inner}" if inner[0] == "-" else f"-{inner}"
    # Parentheses only where the usual precedence would read the text otherwise, so that
    # the engine's precedence is tested too; a right operand of the same rank keeps them.
    left, right = score_sql(e[1]), score_sql(e[2])
    if PRECEDENCE.get(e[1][0], 3) < PRECEDENCE[e[0]]:
        left = f"({left})"
    if PRECEDENCE.get(e[2][0], 3) <= PRECEDENCE[e[0]]:
        right = f"({right})"
    return f"{left} {e[0]} {right}"


PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2}


def score(e, doc):
    if e[0] in ("field", "path"):
        v = doc.get(e[1]) if e[0] == "field" else path_value(doc, *e[1][1:])
        return float(v) if is_num(v) else 0.0
    if e[0] == "lit":
        return float(e[1])
    if e[0] == "neg":
        return -score(e[1], doc)
    if e[0] == "/":
        right = score(e[2], doc)
        return 0.0 if right == 0 else score(e[1], doc) / right
    left, right = score(e[1], doc), score(e[2], doc)
    return {"+": left + right, "-": left - right, "*": left * right}[e[0]]


def simpler_scores(e):
    """The operands that are expressions themselves: a bare member would sort as a field."""
    for operand in e[1:] if e[0] in ("neg", "+", "-", "*", "/") else ():
        if operand[0] not in ("field", "lit", "path"):
            yield operand


# ---- queries

def random_query(rng):
    q = {"shape": "rows", "items": [], "where": [random_condition(rng)
                                                 for _ in range(rng.choice([0, 1, 1, 2]))],
         "order": None, "limit": None}
    r = rng.random()
    if r < 0.06:
        # Whole-set aggregates beside computed columns.
        q["shape"] = "whole"
        q["items"] = [random_item(rng, False) for _ in range(rng.randrange(1, 3))]
        q["items"] = [i for i in q["items"] if i[0] != "score"] or [random_path(rng)]
        if rng.random() < 0.5:
            q["items"].append(("member", rng.choice(FIELDS)))
        return q
    if r < 0.2:
        q["shape"] = rng.choice(["group", "distinct"])
        q["items"] = [random_item(rng, True) for _ in range(rng.choice([1, 1, 2]))]
        if q["shape"] == "group" and rng.random() < 0.3:
            q["having"] = rng.randrange(0, 3)
        if q["shape"] == "group" and rng.random() < 0.4:
            # A computed column neither grouped nor aggregated shows the group's first document.
            # (A score column is refused there: a group has no one document to score.)
            q["extra"] = random_item(rng, False)
            while q["extra"][0] == "score":
                q["extra"] = random_item(rng, False)
        if rng.random() < 0.5:
            q["order"] = ("alias", rng.random() < 0.5)
    else:
        q["items"] = [random_item(rng, False) for _ in range(rng.randrange(1, 4))]
        o = rng.random()
        if o < 0.35:
            q["order"] = ("score", random_score(rng, paths=True), rng.choice([None, "ASC", "DESC"]))
        elif o < 0.5:
            q["order"] = ("path", random_path(rng), rng.random() < 0.5)
        elif o < 0.6:
            # By a column's alias: it ascends unless DESC is written, a score's alias too.
            named = [i for i, item in enumerate(q["items"]) if takes_alias(item)]
            if named:
                q["order"] = ("column", rng.choice(named), rng.random() < 0.5)
    if q["order"] and rng.random() < 0.5:
        q["limit"] = rng.randrange(0, 8)
        if rng.random() < 0.4:
            q["offset"] = rng.randrange(0, 5)
    return q


def columns(q):
    """(name, item, sql) per select-list item; a form that takes AS is named c<i>."""
    out, seen = [], set()
    for i, item in enumerate(q["items"]):
        if q["shape"] in ("group", "distinct"):
            out.append((f"g{i}", item, f"{item_sql(item)} AS g{i}"))
            continue
        if takes_alias(item):
            name, sql = f"c{i}", f"{item_sql(item)} AS c{i}"
        else:
            name = sql = default_name(item)
            sql = item_sql(item)
        if name in seen:
            continue  # two columns of one name are refused
        seen.add(name)
        out.append((name, item, sql))
    return out


def query_sql(q):
    cols = columns(q)
    if q["shape"] == "whole":
        sql = f"SELECT {', '.join(c[2] for c in cols)}, COUNT(*) AS c, SUM(x) AS sx FROM d"
    elif q["shape"] == "group":
        extra = q.get("extra")
        more = "" if extra is None else ", " + (f"{item_sql(extra)} AS e0" if takes_alias(extra)
                                                 else item_sql(extra))
        sql = f"SELECT {', '.join(c[2] for c in cols)}{more}, COUNT(*) AS c, SUM(x) AS sx FROM d"
    elif q["shape"] == "distinct":
        sql = f"SELECT DISTINCT {', '.join(c[2] for c in cols)} FROM d"
    else:
        sql = "SELECT _key, " + ", ".join(c[2] for c in cols) + " FROM d"
    if q["where"]:
        sql += " WHERE " + " AND ".join(cond_sql(c) for c in q["where"])
    if q["shape"] == "group":
        sql += " GROUP BY " + ", ".join(c[0] for c in cols)
        if q.get("having") is not None:
            sql += f" HAVING c > {q['having']}"
    order = q["order"]
    if order and order[0] == "alias":
        sql += f" ORDER BY g0 {'ASC' if order[1] else 'DESC'}"
    elif order and order[0] == "score":
        sql += f" ORDER BY {score_sql(order[1])}" + (f" {order[2]}" if order[2] else "")
    elif order and order[0] == "column":
        sql += f" ORDER BY c{order[1]} {'ASC' if order[2] else 'DESC'}"
    elif order:
        sql += f" ORDER BY {path_sql(*order[1][1:])} {'ASC' if order[2] else 'DESC'}"
    if q["limit"] is not None:
        sql += f" LIMIT {q['limit']}"
    if q.get("offset") is not None:
        sql += f" OFFSET {q['offset']}"
    return sql


def simpler_queries(q):
    for i in range(len(q["where"])):
        yield {**q, "where": q["where"][:i] + q["where"][i + 1:]}
        if q["where"][i][0] in ("not", "or"):
            for inner in q["where"][i][1:]:
                yield {**q, "where": q["where"][:i] + [inner] + q["where"][i + 1:]}
    if q["shape"] in ("rows", "whole"):
        for i in range(len(q["items"])):
            if len(q["items"]) > 1 and not (q["order"] and q["order"][0] == "column"):
                yield {**q, "items": q["items"][:i] + q["items"][i + 1:]}
    elif len(q["items"]) > 1:
        yield {**q, "items": q["items"][:1]}
        yield {**q, "items": q["items"][1:], "order": None}
    if q["order"]:
        yield {**q, "order": None, "limit": None, "offset": None}
        if q["order"][0] == "score":
            for e in simpler_scores(q["order"][1]):
                yield {**q, "order": ("score", e, q["order"][2])}
    if q["limit"] is not None:
        yield {**q, "limit": None, "offset": None}
    if q.get("offset") is not None:
        yield {**q, "offset": None}
    if q.get("having") is not None:
        yield {**q, "having": None}
    if q.get("extra") is not None:
        yield {**q, "extra": None}


def canon(row):
    return json.dumps(row, sort_keys=True)


def reference(stored, q, now):
    """The rows of q over the documents of d in member order: stable sorts, groups in the
    order first met (a missing key falls in with null, the row shows the first document's),
    DISTINCT and groups telling values apart by their JSON text."""
    rows = [d for d in stored if all(holds(c, d) for c in q["where"])]
    cols = columns(q)
    if q["shape"] == "whole":
        row = {"c": len(rows), "sx": float(sum(d["x"] for d in rows))}
        for name, item, _ in cols:
            # The first document that gives the column a value: a path one lacks is looked
            # for in the next, a function always has one.
            v = next((v for v in (item_value(item, d, now) for d in rows) if v is not MISSING), MISSING)
            if v is not MISSING:
                row[name] = v
        return [canon(row)]
    if q["shape"] == "rows":
        out = []
        for d in rows:
            row = {"_key": d["_key"]}
            for name, item, _ in cols:
                v = item_value(item, d, now)
                if v is not MISSING:
                    row[name] = v
            out.append((d, row))
        order = q["order"]
        if order and order[0] == "score":
            out.sort(key=lambda p: score(order[1], p[0]), reverse=order[2] != "ASC")
        elif order and order[0] == "column":
            out.sort(key=lambda p: rank(p[1].get(f"c{order[1]}", MISSING)), reverse=not order[2])
        elif order:
            out.sort(key=lambda p: rank(path_value(p[0], *order[1][1:])), reverse=not order[2])
        out = [row for _, row in out]
    else:
        groups = {}
        for d in rows:
            vs = [item_value(item, d, now) for _, item, _ in cols]
            key = tuple(value_key(None if v is MISSING else v) if q["shape"] == "group"
                        else value_key(v) for v in vs)
            groups.setdefault(key, []).append((vs, d))
        out = []
        for members_of in groups.values():
            row = {name: v for (name, _, _), v in zip(cols, members_of[0][0]) if v is not MISSING}
            if q["shape"] == "group":
                row.update(c=len(members_of), sx=float(sum(d["x"] for _, d in members_of)))
                extra = q.get("extra")
                if extra is not None:
                    v = item_value(extra, members_of[0][1], now)
                    if v is not MISSING:
                        row["e0" if takes_alias(extra) else default_name(extra)] = v
                if q.get("having") is not None and not row["c"] > q["having"]:
                    continue
            out.append(row)
        if q["order"]:
            out.sort(key=lambda r: rank(r.get("g0", MISSING)), reverse=not q["order"][1])
    out = out[q.get("offset") or 0:]
    if q["limit"] is not None:
        out = out[:q["limit"]]
    return [canon(r) for r in out]


# ---- roads

INDEXED = ["s", "t", "n", "m", "o", "arr"]
ROADS = ["plain", "parallel", "btree-before", "btree-after", "hash", "gin", "gist", "reopen-log",
         "reopen-checkpoint", "paged"]


def road_script(road, docs):
    puts = [f"db.put({slug!r}, {json.dumps(json.dumps(doc, ensure_ascii=False), ensure_ascii=False)})"
            for slug, doc in docs]
    index = lambda kind: [f"db.execute('CREATE INDEX ON d USING {kind} ({f})')"  # noqa: E731
                          for f in INDEXED]
    if road == "plain":
        return ["db = DB()"] + puts
    if road == "parallel":  # every scan cut into morsels of a few members each
        return ["import os", "os.environ['QV_FORCE_PARALLEL_SCAN'] = '1'", "db = DB()"] + puts
    if road == "btree-before":
        return ["db = DB()"] + index("btree") + puts
    if road in ("btree-after", "hash", "gin", "gist"):
        return ["db = DB()"] + puts + index(road.split("-")[0])
    half = len(docs) // 2
    body = index("btree") + puts[:half] + ([] if road == "reopen-log" else ["db.compact()"])
    body += puts[half:] + (["db.compact()"] if road == "paged" else [])
    return (["with DB(path) as db:"] + ["    " + line for line in body]
            + ["db = DB.open_paged(path)" if road == "paged" else "db = DB(path)"])


def open_road(road, docs, path):
    scope = {"DB": DB, "path": path}
    exec("\n".join(road_script(road, docs)), scope)  # the very lines a reproduction prints
    os.environ.pop("QV_FORCE_PARALLEL_SCAN", None)  # set again around each query of the road
    return scope["db"]


def members(db, docs):
    """The documents of d as stored, in the road's member order."""
    last = {}
    for slug, doc in docs:
        last[slug] = doc
    out = []
    for hit in db.query("SELECT _key FROM d"):
        doc = dict(last[hit.slug], _key=hit.slug.split("/", 1)[1], _id=hit.slug)
        out.append(doc)
    return out


def answer(db, q, road):
    if road == "parallel":
        os.environ["QV_FORCE_PARALLEL_SCAN"] = "1"
    try:
        return [canon(json.loads(h.payload)) for h in db.query(query_sql(q))]
    except OSError as e:
        return Raised(str(e))
    finally:
        os.environ.pop("QV_FORCE_PARALLEL_SCAN", None)


def compare_answer(db, stored, q, road):
    """None when the road's answer is the reference's at a second the query ran in (the
    ages read the clock), else (want, got)."""
    before = int(time.time())
    got = answer(db, q, road)
    after = int(time.time())
    wants = [reference(stored, q, now) for now in sorted({before, after})]
    return None if got in wants else (wants[0], got)


def disagreement(docs, q, road, tmp):
    db = open_road(road, docs, os.path.join(tmp, f"s{time.monotonic_ns()}"))
    try:
        return compare_answer(db, members(db, docs), q, road)
    finally:
        db.close()


def shrink(docs, q, road, tmp):
    changed = True
    while changed:
        changed = False
        fewer = drop_chunks_while_failing(docs, lambda ds: disagreement(ds, q, road, tmp) is not None)
        if len(fewer) < len(docs):
            docs, changed = fewer, True
        for simpler in simpler_queries(q):
            if disagreement(docs, simpler, road, tmp):
                q, changed = simpler, True
                break
    return docs, q


def reproduction(docs, q, road, tmp):
    want, got = disagreement(docs, q, road, tmp)
    lines = ["import json, tempfile", "from quorvel import DB",
             "path = tempfile.mkdtemp() + '/db'"] + road_script(road, docs)
    lines.append(f"print(db.query({query_sql(q)!r}))")
    return (f"road {road} disagrees with the reference evaluator (or raised)\n" + "\n".join(lines)
            + f"\n# reference gives {want}\n# engine gives {got}")


def test_expressions_agree_with_the_reference_on_every_road(tmp_path):
    rng = random.Random(SEED)
    tmp = str(tmp_path)
    done = compared = with_rows = 0
    for _ in rounds(EXPR_ROUNDS, "QV_EXPR_SECONDS"):
        docs = random_docs(rng, rng.choice([10, 30, 60]))
        dbs = {road: open_road(road, docs, os.path.join(tmp, f"r{done}-{road}")) for road in ROADS}
        try:
            stored = {road: members(db, docs) for road, db in dbs.items()}
            for _ in range(40):
                q = random_query(rng)
                for road, db in dbs.items():
                    want = reference(stored[road], q, int(time.time()))
                    if compare_answer(db, stored[road], q, road):
                        small_docs, small_q = shrink(docs, q, road, tmp)
                        pytest.fail(reproduction(small_docs, small_q, road, tmp))
                    compared += 1
                    with_rows += bool(want)
        finally:
            for db in dbs.values():
                db.close()
        done += 1
    # Floors, not targets: every road answered, and most answers hold rows.
    assert compared >= 40 * len(ROADS) and with_rows >= compared // 2, (compared, with_rows)


def test_unknown_date_trunc_units_are_refused_when_read_on_every_road(tmp_path):
    """A unit DATE_TRUNC does not know is refused before any document is read, naming the
    unit and the units there are, in a select list, a condition and a grouped select alike;
    the documents stay as they were."""
    rng = random.Random(SEED)
    docs = random_docs(rng, 20)
    for road in ROADS:
        db = open_road(road, docs, os.path.join(str(tmp_path), road))
        try:
            before = answer(db, {"shape": "rows", "items": [("member", "t")], "where": [],
                                 "order": None, "limit": None}, road)
            for unit in UNKNOWN_UNITS:
                for sql in (f"SELECT DATE_TRUNC('{unit}', t) AS w FROM d",
                            f"SELECT DATE_TRUNC('{unit}', '2024-05-01') AS w FROM d",
                            f"SELECT _key FROM d WHERE DATE_TRUNC('{unit}', t) IS NULL",
                            f"SELECT DATE_TRUNC('{unit}', t) AS w, COUNT(*) AS n FROM d GROUP BY w"):
                    with pytest.raises(OSError) as raised:
                        db.query(sql)
                    assert str(raised.value) == (
                        f"invalid value: DATE_TRUNC does not know the unit '{unit}'; its units "
                        "are year, quarter, month, week, day, hour, minute, second"), (road, sql)
            assert answer(db, {"shape": "rows", "items": [("member", "t")], "where": [],
                               "order": None, "limit": None}, road) == before
        finally:
            db.close()


# ---- MATCH selects: text expressions, CASE, JSON_ARRAY_LENGTH, ages and aggregates of
# arithmetic over one node and one hop, WITH stages that fold, and ORDER BY a score
#
# The outputs read the README's and the graph evaluator's rules: a text operand that is a
# string is itself, a null or missing one the empty text, any other value its compact JSON;
# CONCAT_WS drops empty texts, COALESCE takes the first that is not empty; LOWER lower-cases
# fully. Inside SUM, AVG, MIN and MAX the four operators bind equally from the left, a row
# whose operand is missing, null or not a number is passed over, and a zero divisor gives 0;
# a WITH stage's aggregates take the usual precedence. A score ORDER BY ascends unless DESC
# is written. Conditions compare strictly. Rows without ORDER BY are compared as multisets;
# under ORDER BY a column each run of equal keys as a multiset, in the order of the keys,
# and under a score the rows must be the reference's with their scores running the asked
# way. Shapes the grammar rightly refuses are not generated: a || chain that starts with
# anything but a member, as a select item; functions in MATCH WHERE; GROUP BY a computed
# column; arithmetic outside an aggregate or a score; a score reading two nodes.

MATCH_ROUNDS = 18
SMALL = [0, 1, 2, 3, -1, -2, 0.5, -0.0, 1.5, 4]  # sums of these are exact in any order
STAMPS_GRAPH = STAMPS + ["2024-02-30", "2024-13-01", "2024-00-10", 1700000000, -86400, 2**63,
                         2.9, -2.5]
MATCH_ROADS = ["plain", "btree-before", "reopen-checkpoint", "paged"]


def random_node(rng):
    doc = {"_collection": "d" if rng.random() < 0.85 else "e"}
    for f, pick in (("s", lambda: rng.choice(TEXTS) if rng.random() < 0.8 else random_scalar(rng)),
                    ("v", lambda: rng.choice(SMALL) if rng.random() < 0.8 else rng.choice(["x", None, True])),
                    ("n", lambda: rng.choice(NUMBERS) if rng.random() < 0.8 else random_scalar(rng)),
                    ("t", lambda: rng.choice(STAMPS_GRAPH)),
                    ("arr", lambda: random_member(rng, "arr"))):
        if rng.random() < 0.9:
            v = pick()
            if v is not MISSING:
                doc[f] = v
    return doc


def random_graph(rng):
    nodes = [(f"{d['_collection']}/g{i:02d}", d) for i, d in
             ((i, random_node(rng)) for i in range(rng.choice([4, 10, 20])))]
    slugs = [s for s, _ in nodes]
    edges = sorted({(rng.choice(slugs), rng.choice(slugs), rng.choice(["r", "r", "r", "q"]))
                    for _ in range(len(nodes) * 2)})
    return nodes, edges


def text_of(v):
    if v is MISSING or v is None:
        return ""
    return v if isinstance(v, str) else compact(v)


def random_text_expr(rng, vars_, depth=0):
    """A text expression; at the top a || chain starts with a member (a chain that starts
    otherwise is no select item), inside a function's parentheses with anything."""
    def prop():
        return ("prop", rng.choice(vars_), rng.choice(["s", "s", "v", "n", "arr", "zz"]))

    def operand():
        r = rng.random()
        if depth < 2 and r < 0.3:
            return random_text_expr(rng, vars_, depth + 1)
        return ("lit", rng.choice(["-", "é", " ", "ΣΑ"])) if r < 0.45 else prop()
    r = rng.random()
    if depth == 2 or r < 0.25:
        return prop()
    if r < 0.45:
        return ("lower", operand())
    if r < 0.65:
        first = prop() if depth == 0 else operand()
        return ("concat", [first] + [operand() for _ in range(rng.randrange(1, 3))])
    if r < 0.85:
        return ("ws", rng.choice(["-", ", "]), [operand() for _ in range(rng.randrange(0, 4))])
    return ("coalesce", [operand() for _ in range(rng.randrange(1, 3))] + [("lit", "z")] * (rng.random() < 0.5))


def text_sql(e):
    kind = e[0]
    if kind == "prop":
        return f"{e[1]}.{e[2]}"
    if kind == "lit":
        return literal(e[1])
    if kind == "lower":
        return f"LOWER({text_sql(e[1])})"
    if kind == "concat":
        return " || ".join(text_sql(x) for x in e[1])
    if kind == "ws":
        return f"CONCAT_WS({', '.join([literal(e[1])] + [text_sql(x) for x in e[2]])})"
    return f"COALESCE({', '.join(text_sql(x) for x in e[1])})"


def text_value(e, row):
    kind = e[0]
    if kind == "prop":
        return text_of(row[e[1]].get(e[2], MISSING))
    if kind == "lit":
        return e[1]
    if kind == "lower":
        return text_value(e[1], row).lower()
    if kind == "concat":
        return "".join(text_value(x, row) for x in e[1])
    if kind == "ws":
        return e[1].join(t for t in (text_value(x, row) for x in e[2]) if t)
    return next((t for t in (text_value(x, row) for x in e[1]) if t), "")


PLAIN_FORMS = [r"([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})T([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})",
               r"([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})T([0-9]{1,2}):([0-9]{1,2})()",
               r"([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})",
               r"([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})()()()"]


def epoch_seconds(v, date_only=True):
    """Epoch seconds of a timestamp as the age functions read it, or None: numbers are
    seconds (floats cut toward zero, held to 64 bits), then RFC 3339, then the plain forms
    read as UTC (the date alone only when `date_only`)."""
    if is_num(v):
        if isinstance(v, float):
            v = int(v)
        return max(min(v, 2**63 - 1), -(2**63))
    if not isinstance(v, str):
        return None
    t = instant(v)
    if t:
        return t[0]
    for pattern in PLAIN_FORMS if date_only else PLAIN_FORMS[:3]:
        m = re.fullmatch(pattern, v)
        if m:
            y, mo, d = (int(g) for g in m.groups()[:3])
            h, mi, sec = (int(g or 0) for g in m.groups()[3:])
            try:
                day = datetime.date(y, mo, d).toordinal() - EPOCH
            except ValueError:
                return None
            if h > 23 or mi > 59 or sec > 60:
                return None
            return day * 86400 + h * 3600 + mi * 60 + min(sec, 59)
    return None


def graph_seconds(v):
    """As epoch_seconds, except that a 10-byte date rolls its day and month over."""
    t = epoch_seconds(v, date_only=False)
    if t is not None or not isinstance(v, str):
        return t
    parts = v.split("-", 2) if len(v.encode()) == 10 else []
    if len(parts) == 3 and all(re.fullmatch(r"[+-]?[0-9]{1,18}", p) for p in parts):
        # Midnight of the civil date with day and month rolling over.
        y, mo, d = (int(p) for p in parts)
        y += (mo - 1) // 12
        mo = (mo - 1) % 12 + 1
        return (datetime.date(y, mo, 1).toordinal() - EPOCH + d - 1) * 86400
    return None


def age(v, unit, now, read=graph_seconds):
    t = read(v)
    if t is None:
        return None
    q = abs(now - t) // unit * (1 if now >= t else -1)  # toward zero
    return max(min(q, 2**63 - 1), -(2**63))


def random_num_expr(rng, vars_, depth=0):
    if depth >= 2 or rng.random() < 0.4:
        if rng.random() < 0.75:
            return ("prop", rng.choice(vars_), rng.choice(["v", "v", "v", "s"]))
        return ("lit", rng.choice([1, 2, 0.5, 0]))
    op = rng.choice("+-*/")
    if op == "/":
        # A divisor of a power of two (or zero) keeps every quotient exact, so that sums do
        # not depend on the order the rows are added in.
        return (op, random_num_expr(rng, vars_, depth + 1), ("lit", rng.choice([2, 0.5, -4, 0])))
    return (op, random_num_expr(rng, vars_, depth + 1), ("lit", rng.choice([1, 2, 0.5, 0, -4]))
            if rng.random() < 0.5 else random_num_expr(rng, vars_, depth + 1))


def num_sql(e):
    if e[0] == "prop":
        return f"{e[1]}.{e[2]}"
    if e[0] == "lit":
        return str(e[1])
    return f"{num_sql(e[1])} {e[0]} {num_sql(e[2])}"


def num_value(e, row):
    """The operand's number, or None when an operand is missing, null or not a number.
    Operators apply left to right as written (no precedence); the tree is that chain."""
    if e[0] == "prop":
        v = row[e[1]].get(e[2], MISSING)
        return float(v) if is_num(v) else None
    if e[0] == "lit":
        return float(e[1])
    left, right = num_value(e[1], row), num_value(e[2], row)
    if left is None or right is None:
        return None
    if e[0] == "/":
        return 0.0 if right == 0 else left / right
    return {"+": left + right, "-": left - right, "*": left * right}[e[0]]


def left_chain(e):
    """The tree as the README reads the text of num_sql: a flat chain applied from the left."""
    if e[0] in ("prop", "lit"):
        return [e]
    return left_chain(e[1]) + [e[0]] + left_chain(e[2])


def chain_value(e, row):
    items = left_chain(e)
    acc = num_value(items[0], row)
    for op, operand in zip(items[1::2], items[2::2]):
        x = num_value(operand, row)
        if acc is None or x is None:
            return None
        acc = (0.0 if x == 0 else acc / x) if op == "/" else {"+": acc + x, "-": acc - x, "*": acc * x}[op]
    return acc


def precedence_value(e, row):
    """The text of num_sql read with the usual precedence (* and / before + and -, each from
    the left), as a WITH stage reads its expressions."""
    items = left_chain(e)
    values = [num_value(x, row) for x in items[0::2]]
    if any(v is None for v in values):
        return None
    terms, ops = [values[0]], []
    for op, x in zip(items[1::2], values[1:]):
        if op in "*/":
            terms[-1] = (0.0 if x == 0 else terms[-1] / x) if op == "/" else terms[-1] * x
        else:
            terms.append(x)
            ops.append(op)
    acc = terms[0]
    for op, x in zip(ops, terms[1:]):
        acc = acc + x if op == "+" else acc - x
    return acc


def random_output(rng, vars_):
    r = rng.random()
    if r < 0.45:
        return ("text", random_text_expr(rng, vars_))
    if r < 0.65:
        var = rng.choice(vars_)
        branches = []
        for _ in range(rng.randrange(1, 3)):
            f = rng.choice(["v", "n", "s"])
            op = rng.choice(["=", "<>", "<", ">", "<=", ">=", "ILIKE"])
            x = rng.choice(TEXTS) if op == "ILIKE" or f == "s" else rng.choice(SMALL + NUMBERS + [None])
            branches.append((var, f, op, x, rng.choice(["p", "q", 1, None])))
        return ("case", branches, rng.choice(["e", 0, None]))
    if r < 0.8:
        return ("alen", rng.choice(vars_), rng.choice(["arr", "s", "zz"]))
    return (rng.choice(["AGE_DAYS", "AGE_HOURS"]), rng.choice(vars_), rng.choice(["t", "t", "n"]))


def output_sql(o):
    if o[0] == "text":
        return text_sql(o[1])
    if o[0] == "case":
        whens = " ".join(f"WHEN {v}.{f} {op} {literal(x)} THEN {literal(then)}" for v, f, op, x, then in o[1])
        return f"CASE {whens} ELSE {literal(o[2])} END"
    if o[0] == "alen":
        return f"JSON_ARRAY_LENGTH({o[1]}.{o[2]})"
    return f"{o[0]}({o[1]}.{o[2]})"


def output_value(o, row, now):
    if o[0] == "text" and o[1][0] == "prop":  # a bare member is itself, null when missing
        v = row[o[1][1]].get(o[1][2])
        return v
    if o[0] == "text":
        return text_value(o[1], row)
    if o[0] == "case":
        for v, f, op, x, then in o[1]:
            left = row[v].get(f)
            if case_holds(left, op, x):
                return then
        return o[2]
    v = row[o[1]].get(o[2], MISSING)
    if o[0] == "alen":
        return len(v) if isinstance(v, list) else None
    return age(v, 86400 if o[0] == "AGE_DAYS" else 3600, now)


def strict_holds(v, op, x):
    """A MATCH condition: a missing member fails every operator; another kind than the
    literal fails too, except that null and a non-null literal are unequal."""
    if v is MISSING:
        return False
    if v is None and x is None:
        return op == "="
    if v is None or x is None:
        return op == "!="
    if is_num(v) and is_num(x):
        a, b = v, x
    elif isinstance(v, str) and isinstance(x, str):
        if op == "ILIKE":
            return like(v, x, True)
        a, b = v.encode(), x.encode()
    elif isinstance(v, bool) and isinstance(x, bool) and op in ("=", "!="):
        a, b = v, x
    else:
        return False
    if op == "ILIKE":
        return False
    return {"=": a == b, "!=": a != b, "<": a < b, ">": a > b}[op]


def random_match_query(rng):
    shape = rng.choice(["node", "hop", "hop", "with", "withagg"])
    if shape == "withagg":
        # A WITH stage that folds each a's hops into values the second pattern's rows carry.
        carried = []
        for _ in range(rng.randrange(1, 3)):
            kind = rng.choice(["COUNT", "SUM", "AVG", "MIN", "MAX", "carry"])
            carried.append((kind, ("prop", "a", rng.choice(["v", "s", "zz"])) if kind == "carry"
                            else random_num_expr(rng, ["b"])))
        return {"shape": shape, "where": [], "outputs": [], "aggs": None, "order": None,
                "distinct": False, "carried": carried}
    vars_ = ["a"] if shape == "node" else ["a", "b"]
    q = {"shape": shape, "where": [], "outputs": [], "aggs": None, "order": None, "distinct": False}
    for _ in range(rng.choice([0, 0, 1, 2])):
        var = rng.choice(vars_ if shape != "with" else ["b"])
        f, op = rng.choice([("s", "ILIKE"), ("s", "="), ("v", ">"), ("v", "<"), ("n", "="), ("n", "!="),
                            ("s", "!=")])
        x = rng.choice(TEXTS) if f == "s" else rng.choice(SMALL + NUMBERS + [None] if op in ("=", "!=")
                                                          else SMALL + NUMBERS)
        q["where"].append((var, f, op, x))
    r = rng.random()
    if r < 0.25:
        group = rng.random() < 0.6 and shape != "node"
        q["aggs"] = {"group": group, "list": [(rng.choice(["SUM", "AVG", "MIN", "MAX"]), random_num_expr(rng, vars_))
                                              for _ in range(rng.randrange(1, 3))]}
        if rng.random() < 0.4:
            q["aggs"]["list"].append(("COUNTD", ("prop", rng.choice(vars_), rng.choice(["s", "v", "n"]))))
        if rng.random() < 0.4:
            q["aggs"]["list"].append(("MINMAX", ("prop", rng.choice(vars_), "n")))
        return q
    q["outputs"] = [random_output(rng, vars_) for _ in range(rng.randrange(1, 4))]
    if rng.random() < 0.15:
        q["distinct"] = True
        q["outputs"] = [o for o in q["outputs"] if o[0] in ("text", "case", "alen")][:1] or [("text", ("prop", "a", "s"))]
    elif rng.random() < 0.3:
        q["order"] = (rng.randrange(len(q["outputs"])), rng.random() < 0.5)
    elif rng.random() < 0.3:
        # BM25 without its index scores 0: the arithmetic around it decides.
        q["order"] = ("score", rng.choice(vars_), random_score(rng), rng.choice([None, "ASC", "DESC"]))
        if rng.random() < 0.4:
            q["limit"] = rng.randrange(0, 6)
    return q


def match_sql(q):
    if q["shape"] == "withagg":
        items = []
        for i, (kind, e) in enumerate(q["carried"]):
            items.append(f"{num_sql(e)} AS k{i}" if kind == "carry" else
                         f"COUNT(*) AS k{i}" if kind == "COUNT" else f"{kind}({num_sql(e)}) AS k{i}")
        names = ", ".join(f"k{i}" for i in range(len(items)))
        return (f"SELECT a._key, c._key, {names} FROM MATCH (a:d)-[:r]->(b) WITH a, {', '.join(items)} "
                "MATCH (a)-[:r]->(c)")
    if q["shape"] == "node":
        pattern = "MATCH (a:d)"
    elif q["shape"] == "hop":
        pattern = "MATCH (a:d)-[:r]->(b:d)"
    else:
        pattern = "MATCH (a:d) WITH a MATCH (a)-[:r]->(b)"
    if q["aggs"]:
        items = []
        for i, (name, e) in enumerate(q["aggs"]["list"]):
            if name == "COUNTD":
                items.append(f"COUNT(DISTINCT {num_sql(e)}) AS g{i}")
            elif name == "MINMAX":
                items.append(f"MIN({num_sql(e)}) AS g{i}, MAX({num_sql(e)}) AS h{i}")
            else:
                items.append(f"{name}({num_sql(e)}) AS g{i}")
        head = ("SELECT a._key, COUNT(*) AS c, " if q["aggs"]["group"] else "SELECT COUNT(*) AS c, ") + ", ".join(items)
    else:
        keys = ["a._key"] + (["b._key"] if q["shape"] != "node" else [])
        cols = [f"{output_sql(o)} AS c{i}" for i, o in enumerate(q["outputs"])]
        head = "SELECT DISTINCT " + cols[0] if q["distinct"] else "SELECT " + ", ".join(keys + cols)
    sql = f"{head} FROM {pattern}"
    if q["where"]:
        sql += " WHERE " + " AND ".join(f"{v}.{f} {op} {literal(x)}" for v, f, op, x in q["where"])
    if q["aggs"] and q["aggs"]["group"]:
        sql += " GROUP BY a._key"
    if q["order"] and q["order"][0] == "score":
        _, var, e, direction = q["order"]
        text = re.sub(r"\b([nms])\b", lambda m: f"{var}.{m.group(1)}", score_sql(e))
        sql += f" ORDER BY BM25({var}.s, 'qqq') + {text}" + (f" {direction}" if direction else "")
    elif q["order"]:
        sql += f" ORDER BY c{q['order'][0]} {'ASC' if q['order'][1] else 'DESC'}"
    if q.get("limit") is not None:
        sql += f" LIMIT {q['limit']}"
    return sql


def match_rows(nodes, edges, q):
    """The bindings of the pattern: node documents as stored, with _key and _id."""
    last = {}
    for slug, doc in nodes:
        last[slug] = dict(doc, _key=slug.split("/", 1)[1], _id=slug)
    starts = [d for d in last.values() if d["_collection"] == "d"]
    if q["shape"] == "node":
        rows = [{"a": d} for d in starts]
    else:
        rows = [{"a": last[f], "b": last[t]} for f, t, kind in edges
                if kind == "r" and last[f]["_collection"] == "d"
                and (q["shape"] == "with" or last[t]["_collection"] == "d")]
    return [r for r in rows if all(strict_holds(r[v].get(f, MISSING), op, x) for v, f, op, x in q["where"])]


def fold(name, values):
    nums = [x for x in values if x is not None]
    total = sum(nums, -0.0)  # added from negative zero, so -0.0 alone stays -0.0
    if name == "SUM":
        return total if nums else 0.0
    if not nums:
        return None
    if name == "AVG":
        return total / len(nums)
    return float(min(nums) if name == "MIN" else max(nums))


def extreme(values, pick):
    nums = [v for v in values if is_num(v)]
    if not nums:
        return None
    m = pick(nums)
    return m if isinstance(m, int) and abs(m) > 2**53 else float(m)


def zero_extremes(row, q):
    """MIN and MAX keep the first of values that tie, and 0 ties -0.0: which one a group
    meets first is the walk's order, which the reference does not know."""
    out = dict(row)
    for i, (name, _) in enumerate(q["aggs"]["list"]):
        for key in ([f"g{i}", f"h{i}"] if name == "MINMAX" else [f"g{i}"] if name in ("MIN", "MAX") else []):
            if isinstance(out.get(key), float) and out[key] == 0:
                out[key] = 0.0
    return out


def with_fold_reference(nodes, edges, q):
    last = {}
    for slug, doc in nodes:
        last[slug] = dict(doc, _key=slug.split("/", 1)[1], _id=slug)
    hops = {}
    for f, t, kind in edges:
        if kind == "r" and last[f]["_collection"] == "d":
            hops.setdefault(f, []).append(last[t])
    out = []
    for a_slug, ends in hops.items():
        a = last[a_slug]
        row = {"a._key": a["_key"]}
        for i, (kind, e) in enumerate(q["carried"]):
            if kind == "carry":
                row[f"k{i}"] = a.get(e[2])
            elif kind == "COUNT":
                row[f"k{i}"] = len(ends)
            elif e[0] == "prop" and kind in ("MIN", "MAX"):
                row[f"k{i}"] = extreme([b.get(e[2]) for b in ends], min if kind == "MIN" else max)
            else:
                row[f"k{i}"] = fold(kind, [precedence_value(e, {"b": b}) for b in ends])
        # Without an aggregate the stage carries every binding of a, one per hop.
        copies = 1 if any(kind != "carry" for kind, _ in q["carried"]) else len(ends)
        for c in ends:
            out += [canon(zero_carried(dict(row, **{"c._key": c["_key"]}), q))] * copies
    return sorted(out)


def zero_carried(row, q):
    """As zero_extremes, for the MIN and MAX a WITH stage carries."""
    for i, (kind, _) in enumerate(q["carried"]):
        if kind in ("MIN", "MAX") and isinstance(row.get(f"k{i}"), float) and row[f"k{i}"] == 0:
            row[f"k{i}"] = 0.0
    return row


def match_reference(nodes, edges, q, now):
    if q["shape"] == "withagg":
        return with_fold_reference(nodes, edges, q)
    rows = match_rows(nodes, edges, q)
    if q["aggs"]:
        groups = {}
        if not q["aggs"]["group"]:
            groups[None] = rows
        for r in rows if q["aggs"]["group"] else ():
            groups.setdefault(r["a"]["_key"], []).append(r)
        out = []
        for key, members_of in groups.items():
            row = {"c": len(members_of)}
            if key is not None:
                row["a._key"] = key
            for i, (name, e) in enumerate(q["aggs"]["list"]):
                if name == "COUNTD":
                    seen = {value_key(r[e[1]][e[2]]) for r in members_of
                            if r[e[1]].get(e[2]) is not None}
                    row[f"g{i}"] = len(seen)
                elif name == "MINMAX":
                    values = [r[e[1]].get(e[2]) for r in members_of]
                    row[f"g{i}"], row[f"h{i}"] = extreme(values, min), extreme(values, max)
                elif e[0] == "prop" and name in ("MIN", "MAX"):
                    values = [r[e[1]].get(e[2]) for r in members_of]
                    row[f"g{i}"] = extreme(values, min if name == "MIN" else max)
                else:
                    row[f"g{i}"] = fold(name, [chain_value(e, r) for r in members_of])
            out.append(row)
        return sorted(canon(zero_extremes(r, q)) for r in out)
    out = []
    for r in rows:
        row = {f"c{i}": output_value(o, r, now) for i, o in enumerate(q["outputs"])}
        if q["order"] and q["order"][0] == "score":
            row[SCORE] = score(q["order"][2], r[q["order"][1]])
        if q["distinct"]:
            out.append(row)
            continue
        row["a._key"] = r["a"]["_key"]
        if "b" in r:
            row["b._key"] = r["b"]["_key"]
        out.append(row)
    if q["distinct"]:
        seen, unique = set(), []
        for row in out:
            k = value_key(row["c0"])
            if k not in seen:
                seen.add(k)
                unique.append(row)
        out = unique
    if q["order"] and q["order"][0] == "score":
        # The engine's rows carry no score: the reference's (row -> score) map judges their
        # order in score_order_holds.
        shown = [(canon({k: v for k, v in r.items() if k != SCORE}), r[SCORE]) for r in out]
        return ("scored", dict(shown), sorted(text for text, _ in shown))
    return ordered_runs(out, q)


SCORE = "\x00score"  # the reference's score of a row, beside its columns


def ordered_runs(rows, q):
    """Rows as multisets of the runs of equal ORDER BY keys, in the order the rows hold
    them; one run without ORDER BY. The reference's rows are sorted first: a score ascends
    in a MATCH select unless DESC is written, as every key there does."""
    if not q["order"]:
        return [sorted(canon(r) for r in rows)]
    if q["order"][0] == "score":
        return [canon(r) for r in rows]  # judged by score_order_holds
    col, asc = f"c{q['order'][0]}", q["order"][1]
    keyed = sorted(rows, key=lambda r: rank(r.get(col, MISSING)), reverse=not asc)
    runs, last = [], object()
    for r in keyed:
        k = rank(r.get(col, MISSING))
        if not runs or k != last:
            runs.append([])
            last = k
        runs[-1].append(canon(r))
    return [sorted(run) for run in runs]


def match_road_script(road, nodes, edges):
    puts = [f"db.put({slug!r}, {json.dumps(json.dumps(doc, ensure_ascii=False), ensure_ascii=False)})"
            for slug, doc in nodes]
    links = [f"db.link({f!r}, {t!r}, {k!r})" for f, t, k in edges]
    index = [f"db.execute('CREATE INDEX ON d USING btree ({f})')" for f in ("s", "v", "n", "t")]
    if road == "plain":
        return ["db = DB()"] + puts + links
    if road == "btree-before":
        return ["db = DB()"] + index + puts + links
    body = puts + links + ["db.compact()"]
    return (["with DB(path) as db:"] + ["    " + line for line in body]
            + ["db = DB.open_paged(path)" if road == "paged" else "db = DB(path)"])


def match_answer(db, q):
    try:
        rows = [json.loads(h.payload) for h in db.query(match_sql(q))]
    except OSError as e:
        return Raised(str(e))
    if q["aggs"]:
        return sorted(canon(zero_extremes(r, q)) for r in rows)
    if q["shape"] == "withagg":
        return sorted(canon(zero_carried(r, q)) for r in rows)
    return ordered_runs(rows, q)


def match_disagreement(nodes, edges, q, road, tmp):
    scope = {"DB": DB, "path": os.path.join(tmp, f"m{time.monotonic_ns()}")}
    exec("\n".join(match_road_script(road, nodes, edges)), scope)
    db = scope["db"]
    try:
        before = int(time.time())
        got = match_answer(db, q)
        after = int(time.time())
    finally:
        db.close()
    wants = [match_reference(nodes, edges, q, now) for now in sorted({before, after})]
    if q["order"] and q["order"][0] == "score" and not isinstance(got, Raised):
        return None if any(score_order_holds(w, got, q) for w in wants) else (wants[0], got)
    return None if got in wants else (wants[0], got)


def score_order_holds(want, got, q):
    """The engine's rows are the reference's and their scores run the asked way: up unless
    DESC is written."""
    _, scores, rows = want
    desc = q["order"][3] == "DESC"
    if q.get("limit") is not None:
        # Under a LIMIT, ties at the cut may fall either way: the rows must be the
        # reference's, as many as the limit lets through, with the best scores.
        if len(got) != min(q["limit"], len(rows)) or any(r not in scores for r in got):
            return False
        best = sorted((scores[r] for r in rows), reverse=desc)[:len(got)]
        if sorted((scores[r] for r in got), reverse=desc) != best:
            return False
        multiset = {}
        for r in rows:
            multiset[r] = multiset.get(r, 0) + 1
        if any(got.count(r) > multiset[r] for r in got):
            return False
    elif sorted(got) != rows:
        return False
    seq = [scores[r] for r in got]
    pairs = list(zip(seq, seq[1:]))
    return all(a >= b for a, b in pairs) if desc else all(a <= b for a, b in pairs)


def simpler_match_queries(q):
    for i in range(len(q["where"])):
        yield {**q, "where": q["where"][:i] + q["where"][i + 1:]}
    for i in range(len(q["outputs"])):
        if len(q["outputs"]) > 1:
            yield {**q, "outputs": q["outputs"][:i] + q["outputs"][i + 1:], "order": None, "limit": None}
    if q.get("limit") is not None:
        yield {**q, "limit": None}
    if q["order"]:
        yield {**q, "order": None, "limit": None}
        if q["order"][0] == "score":
            for e in simpler_scores(q["order"][2]):
                yield {**q, "order": q["order"][:2] + (e,) + q["order"][3:]}
    if q.get("carried") and len(q["carried"]) > 1:
        for i in range(len(q["carried"])):
            yield {**q, "carried": q["carried"][i:i + 1]}
    if q["aggs"] and len(q["aggs"]["list"]) > 1:
        for i in range(len(q["aggs"]["list"])):
            yield {**q, "aggs": {**q["aggs"], "list": q["aggs"]["list"][i:i + 1]}}


def test_match_expressions_agree_with_the_reference(tmp_path):
    rng = random.Random(SEED + 1)
    tmp = str(tmp_path)
    done = compared = with_rows = 0
    for _ in rounds(MATCH_ROUNDS, "QV_EXPR_SECONDS", share=0.5):
        nodes, edges = random_graph(rng)
        for road in MATCH_ROADS:
            for _ in range(10):
                q = random_match_query(rng)
                failure = match_disagreement(nodes, edges, q, road, tmp)
                if failure is None:
                    compared += 1
                    with_rows += bool(match_rows(nodes, edges, q))
                    continue
                # Shrink: fewer nodes (with their edges), fewer edges, then a simpler query.
                def fails(ns, es, qq):
                    keep = {s for s, _ in ns}
                    es = [e for e in es if e[0] in keep and e[1] in keep]
                    return match_disagreement(ns, es, qq, road, tmp) is not None
                changed = True
                while changed:
                    changed = False
                    fewer = drop_chunks_while_failing(nodes, lambda ns: fails(ns, edges, q))
                    keep = {s for s, _ in fewer}
                    fewer_edges = [e for e in edges if e[0] in keep and e[1] in keep]
                    if edges and fewer_edges:
                        fewer_edges = drop_chunks_while_failing(fewer_edges, lambda es: fails(fewer, es, q))
                    if (len(fewer), len(fewer_edges)) != (len(nodes), len(edges)):
                        nodes, edges, changed = fewer, fewer_edges, True
                    for simpler in simpler_match_queries(q):
                        if fails(nodes, edges, simpler):
                            q, changed = simpler, True
                            break
                want, got = match_disagreement(nodes, edges, q, road, tmp)
                lines = ["import tempfile", "from quorvel import DB", "path = tempfile.mkdtemp() + '/db'"]
                lines += match_road_script(road, nodes, edges) + [f"print(db.query({match_sql(q)!r}))"]
                pytest.fail(f"road {road} disagrees with the reference evaluator (or raised)\n"
                            + "\n".join(lines) + f"\n# reference gives {want}\n# engine gives {got}")
        done += 1
    # Floors, not targets: every road answered, and most answers hold rows.
    assert compared >= 10 * len(MATCH_ROADS) and with_rows >= compared // 3, (compared, with_rows)


def test_arithmetic_over_a_json_path_reads_the_value_at_the_path():
    """A JSON path in an ORDER BY score reads the number at the path, as ORDER BY the path
    alone does; a path that ends elsewhere than at a number reads 0."""
    with DB() as db:
        for key, o in [("a", {"n": {"m": 3}}), ("b", {"n": {"m": -5}}), ("c", {"n": {"m": 10}}),
                       ("d", {"n": "x"}), ("e", {"k": 1.5})]:
            db.put(f"d/{key}", json.dumps({"_collection": "d", "o": o}))
        cases = [("o->'n'->'m' * 2", ["c", "a", "d", "e", "b"]),
                 ("o->'n'->'m' * 2 ASC", ["b", "d", "e", "a", "c"]),
                 ("-(o->'k') + 0 ASC", ["e", "a", "b", "c", "d"]),
                 ("o->'n'->>'m' + 1", ["a", "b", "c", "d", "e"])]  # ->> gives text: 0 for all
        for order, keys in cases:
            for forced in ("0", "1"):
                os.environ["QV_FORCE_PARALLEL_SCAN"] = forced
                try:
                    got = [h.slug.split("/")[1] for h in db.query(f"SELECT _key FROM d ORDER BY {order}")]
                finally:
                    os.environ.pop("QV_FORCE_PARALLEL_SCAN", None)
                assert got == keys, (order, forced, got)


def test_group_by_a_function_and_a_json_path_together():
    """A JSON path key beside a computed key groups by the value at the path, on the
    one-thread road and the parallel one."""
    with DB() as db:
        for key, t, k in [("a", "2024-05-01T10:00:00Z", "x"), ("b", "2024-06-01T10:00:00Z", "y"),
                          ("c", "2023-01-01T00:00:00Z", "x"), ("d", "2024-07-01T00:00:00Z", "x")]:
            db.put(f"d/{key}", json.dumps({"_collection": "d", "t": t, "o": {"k": k}}))
        want = [{"c": 2, "k": "x", "y": 2024}, {"c": 1, "k": "y", "y": 2024}, {"c": 1, "k": "x", "y": 2023}]
        for sql in ["SELECT YEAR(t) AS y, o->>'k' AS k, COUNT(*) AS c FROM d GROUP BY y, k",
                    "SELECT o->>'k' AS k, YEAR(t) AS y, COUNT(*) AS c FROM d GROUP BY k, y"]:
            for forced in ("0", "1"):
                os.environ["QV_FORCE_PARALLEL_SCAN"] = forced
                try:
                    got = [json.loads(h.payload) for h in db.query(sql)]
                finally:
                    os.environ.pop("QV_FORCE_PARALLEL_SCAN", None)
                assert sorted(got, key=canon) == sorted(want, key=canon), (sql, forced, got)


def test_uuid_and_clock_columns():
    """UUIDV5 reads its namespace in each written form (any other text is the DNS one) and
    hashes the name's UTF-8 bytes, as Python's uuid5 does; UUIDV4 is random with the version
    and variant bits set; NOW is RFC 3339 in UTC, within the query's second."""
    import uuid
    dns, url = "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"
    cases = [("dns", "python.org", uuid.NAMESPACE_DNS), (dns, "python.org", uuid.NAMESPACE_DNS),
             ("{" + url.upper() + "}", "python.org", uuid.NAMESPACE_URL),
             ("urn:uuid:" + url, "é😀", uuid.NAMESPACE_URL), (url.replace("-", ""), "", uuid.NAMESPACE_URL),
             (url[:-1], "x", uuid.NAMESPACE_DNS), ("not a uuid", "ß", uuid.NAMESPACE_DNS)]
    with DB() as db:
        db.put("d/1", json.dumps({"_collection": "d"}))
        for ns, name, want_ns in cases:
            row = json.loads(db.query(f"SELECT UUIDV5('{ns}', '{name}') FROM d")[0].payload)
            assert list(row.values()) == [str(uuid.uuid5(want_ns, name))], (ns, name, row)
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        rows = [json.loads(h.payload) for h in db.query("SELECT UUIDV4(), NOW() AS w FROM d")]
        after = datetime.datetime.now(datetime.timezone.utc)
        u = uuid.UUID(rows[0]["__FUNC__UUIDV4__"])
        assert u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == rows[0]["__FUNC__UUIDV4__"]
        w = rows[0]["w"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", w), w
        assert before <= datetime.datetime.fromisoformat(w[:19] + "+00:00") <= after, (before, w, after)
