"""Edge metadata values read back as they were written, whatever was stored before them under
the same edge type and member name, on every way of opening a database."""
import json
import math
import random

import pytest

from quorvel import DB
from case_rounds import rounds
from shrinking import drop_while_failing

# (what is written, how it reads back). A whole float below 2^53 reads back as an integer
# (3.0 as 3): the same number; everything else keeps its kind and its digits.
VALUES = [
    ("5", "5"),
    ("-7", "-7"),
    ("9007199254740992", "9007199254740992"),
    ("9007199254740993", "9007199254740993"),
    ("9223372036854775813", "9223372036854775813"),
    ("18446744073709551615", "18446744073709551615"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("2.5", "2.5"),
    ("3.0", "3"),
    ("1e300", "1e+300"),
    ("-0.0", "-0.0"),
    ("true", "true"),
    ("false", "false"),
    ("null", "null"),
    ('"s"', '"s"'),
    ('{"x":[1,true]}', '{"x":[1,true]}'),
    ("[1,2]", "[1,2]"),
]
# What the first edge of a type holds before the value under test, chosen so each value meets
# a prior of another kind: a column created numeric, one created boolean, and one member left
# in the stored object.
PRIORS = ["4", "true", '"p"']

NUMERIC = {text for text, _ in VALUES[:11]}


def cases():
    """(edge type, first value, second value) for each value after, and before, each prior."""
    out = []
    for i, (value, _) in enumerate(VALUES):
        for j, prior in enumerate(PRIORS):
            if prior == value:
                continue
            out.append((f"T{i}_{j}_after", prior, value))
            out.append((f"T{i}_{j}_before", value, prior))
    return out


def shown(text):
    return dict(VALUES).get(text, text)


def build(db):
    for k in ("a", "b", "c"):
        db.put(k, json.dumps({"_collection": "p", "_key": k}))
    for edge_type, first, second in cases():
        db.link_meta("a", "b", edge_type, '{"w":%s,"n":1}' % first)
        db.link_meta("b", "c", edge_type, '{"w":%s}' % second)


def reopened(mode, tmp_path):
    """A database holding build()'s edges, opened the way `mode` names."""
    if mode == "memory":
        db = DB()
        build(db)
        return db
    path = str(tmp_path / "db")
    db = DB(path)
    build(db)
    if mode == "durable":
        return db
    if mode in ("compact", "paged"):
        db.compact()
    db.close()
    if mode == "paged":
        return DB.open_paged(path)
    if mode == "read_only":
        return DB.open_read_only(path)
    return DB(path)


MODES = ["memory", "durable", "reopen", "compact", "paged", "read_only"]


def ws(rows):
    return [r.payload for r in rows]


@pytest.mark.parametrize("mode", MODES)
def test_each_value_reads_back_as_written_through_every_lookup(tmp_path, mode):
    db = reopened(mode, tmp_path)
    try:
        from_a = {h.edge_type: h.meta_json for h in db.edges_from("a")}
        from_b = {h.edge_type: h.meta_json for h in db.edges_from("b")}
        to_b = {h.edge_type: h.meta_json for h in db.edges_to("b")}
        to_c = {h.edge_type: h.meta_json for h in db.edges_to("c")}
        between = {(h.from_slug, h.edge_type): h.meta_json for h in db.edges_between("p", "p")}
        wrong = []
        for edge_type, first, second in cases():
            want_first = '{"n":1,"w":%s}' % shown(first)
            want_second = '{"w":%s}' % shown(second)
            got = (from_a.get(edge_type), to_b.get(edge_type), between.get(("a", edge_type)),
                   from_b.get(edge_type), to_c.get(edge_type), between.get(("b", edge_type)))
            if got != (want_first,) * 3 + (want_second,) * 3:
                wrong.append((edge_type, got))
            rows = ws(db.query(f"SELECT x._key AS k, e.w AS w FROM MATCH (x:p)-[e:{edge_type}]->(y:p) "
                               "ORDER BY k"))
            want = ['{"k":"a","w":%s}' % shown(first), '{"k":"b","w":%s}' % shown(second)]
            if rows != want:
                wrong.append((edge_type, rows))
        assert wrong == []
    finally:
        db.close()


def sources(db, edge_type, condition):
    return ws(db.query(f"SELECT x._key AS k FROM MATCH (x:p)-[e:{edge_type}]->(y:p) "
                       f"WHERE {condition} ORDER BY k"))


@pytest.mark.parametrize("mode", ["memory", "reopen", "paged"])
def test_filters_on_an_edge_member_see_the_value_written(tmp_path, mode):
    db = reopened(mode, tmp_path)
    try:
        wrong = []
        for edge_type, first, second in cases():
            for value, source in ((first, "a"), (second, "b")):
                # The query language has no literal for these.
                if value in ("null", "[1,2]", "1e300") or value.startswith("{"):
                    continue
                row = '{"k":"%s"}' % source
                # Equality picks the edge alone (the other edge holds another kind or value);
                # a range is asked only whether it takes this edge.
                if sources(db, edge_type, f"e.w = {value}") != [row]:
                    wrong.append((edge_type, "=", value))
                checks = []
                if value in NUMERIC:
                    checks += [(f"e.w >= {value}", True), (f"e.w > {value}", False)]
                for condition, taken in checks:
                    if (row in sources(db, edge_type, condition)) != taken:
                        wrong.append((edge_type, condition))
        assert wrong == []
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["memory", "reopen", "paged"])
def test_aggregates_under_an_edge_member_condition_agree_with_the_rows(tmp_path, mode):
    # The aggregate reads members where they live (column entry or stored object), as the
    # rows it stands for read them.
    db = reopened(mode, tmp_path)
    try:
        wrong = []
        for edge_type, _, _ in cases():
            for cond in ("e.w > 4", "e.w >= -7 AND e.w < 100000000000000000000", "e.w = true", "e.w <> 5",
                         "e.n = 1"):
                pattern = f"FROM MATCH (x:p)-[e:{edge_type}]->(y:p) WHERE {cond}"
                ws_ = [json.loads(p).get("w") for p in ws(db.query(f"SELECT e.w AS w {pattern}"))]
                nums = [w for w in ws_ if isinstance(w, (int, float)) and not isinstance(w, bool)]
                (row,) = db.query(f"SELECT COUNT(*) AS n, COUNT(e.w) AS c, SUM(e.w) AS s {pattern}")
                got = json.loads(row.payload)
                if (got["n"], got["c"]) != (len(ws_), len(nums)) or not math.isclose(
                        got["s"], float(sum(nums)), rel_tol=1e-12):
                    wrong.append((edge_type, cond, got, ws_))
        assert wrong == []
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["memory", "reopen"])
def test_edge_aggregates_take_the_values_written(tmp_path, mode):
    # A boolean must not be summed as 1, nor a number read as a boolean and skipped.
    if mode == "memory":
        db = DB()
    else:
        db = DB(str(tmp_path / "db"))
    for k in ("a", "b", "c"):
        db.put(k, json.dumps({"_collection": "p", "_key": k}))
    for edge_type, first, second in [("N", "5", "true"), ("B", "true", "5")]:
        db.link_meta("a", "b", edge_type, '{"w":%s}' % first)
        db.link_meta("b", "c", edge_type, '{"w":%s}' % second)
    if mode == "reopen":
        db.close()
        db = DB(str(tmp_path / "db"))
    try:
        def agg(edge_type):
            (row,) = db.query(f"SELECT SUM(e.w) AS s, COUNT(e.w) AS c, MAX(e.w) AS m "
                              f"FROM MATCH (x:p)-[e:{edge_type}]->(y:p)")
            return json.loads(row.payload)

        assert agg("N") == agg("B") == {"s": 5.0, "c": 1, "m": 5.0}
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["memory", "reopen"])
def test_update_and_unlink_by_properties_select_and_keep_exact_values(tmp_path, mode):
    path = str(tmp_path / "db")
    db = DB() if mode == "memory" else DB(path)
    try:
        for k in "abcd":
            db.put(k, "{}")
        wrong = []
        for i, (value, back) in enumerate(VALUES):
            for j, prior in enumerate(PRIORS):
                t = f"U{i}_{j}"
                db.link_meta("a", "b", t, '{"w":%s}' % prior)
                db.link_meta("a", "c", t, '{"w":0}')
                db.link_meta("a", "d", t, '{"w":0}')
                n = db.update_edge("a", "c", t, "{}", '{"w":%s}' % value)
                n += db.update_edge("a", "d", t, '{"w":0}', '{"w":%s,"k":1}' % value)
                if n != 2:
                    wrong.append((t, "update", n))
        if mode == "reopen":
            db.close()
            db = DB(path)
        metas = {(h.to_slug, h.edge_type): h.meta_json for h in db.edges_from("a")}
        for i, (value, back) in enumerate(VALUES):
            for j, prior in enumerate(PRIORS):
                t = f"U{i}_{j}"
                got = (metas.get(("b", t)), metas.get(("c", t)), metas.get(("d", t)))
                want = ('{"w":%s}' % shown(prior), '{"w":%s}' % back, '{"k":1,"w":%s}' % back)
                if got != want:
                    wrong.append((t, got))
                # The stored value selects its edges and no other.
                if db.update_edge("a", "c", t, '{"w":%s}' % value, '{"s":1}') != 1:
                    wrong.append((t, "select c"))
                if db.unlink_where("a", "d", t, '{"w":%s}' % value) != 1:
                    wrong.append((t, "unlink d"))
                if prior != value and db.unlink_where("a", "b", t, '{"w":%s}' % value) != 0:
                    wrong.append((t, "unlink b"))
        assert wrong == []
    finally:
        db.close()


def test_keyed_relink_replaces_a_value_of_another_kind(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    for k in "abc":
        db.put(k, "{}")
    db.link_meta("a", "b", "K", '{"_key":"e1","w":3}')
    db.link_meta("a", "b", "K", '{"_key":"e1","w":true}')
    db.link_meta("a", "c", "K", '{"_key":"e2","w":false}')
    db.link_meta("a", "c", "K", '{"_key":"e2","w":9223372036854775813}')
    want = ['{"_key":"e1","w":true}', '{"_key":"e2","w":9223372036854775813}']
    assert [h.meta_json for h in db.edges_from("a")] == want
    db.close()
    db = DB(path)
    try:
        assert [h.meta_json for h in db.edges_from("a")] == want
    finally:
        db.close()


# Values the random sequences draw from: every kind, each able to meet any other.
EDGE_WRITE_ROUNDS = 20
POOL = [text for text, _ in VALUES] + ["0", "1", "-1", "3.25"]


def run_ops(path, ops):
    """Applies ops to a durable database, reopening where asked; returns the first difference
    between what it reads and what was written, or None."""
    model = {}  # (target, attribute) -> value text as it reads back, per edge a -> target
    db = DB(path)
    try:
        for k in "axyz":
            db.put(k, "{}")
        for op in ops:
            kind = op[0]
            if kind == "reopen":
                db.close()
                db = DB(path)
                continue
            if kind == "paged":
                # The edges move into the paged files; later writes bring them back.
                db.compact()
                db.close()
                db = DB.open_paged(path)
                continue
            if kind == "link":
                # Keyed: relinking replaces the edge's metadata in place, wherever it lives.
                _, target, members = op
                key = [("_key", '"%s"' % target)]
                db.link_meta("a", target, "R",
                             "{%s}" % ",".join('"%s":%s' % (m, v) for m, v in key + members))
                model[target] = {m: shown(v) for m, v in key + members}
            elif kind == "update":
                _, target, member, value = op
                n = db.update_edge("a", target, "R", "{}", '{"%s":%s}' % (member, value))
                if n != (1 if target in model else 0):
                    return ("update count", op, n)
                if target in model:
                    model[target][member] = shown(value)
            elif kind == "unlink":
                _, target = op
                db.unlink("a", target, "R")
                model.pop(target, None)
            got = {h.to_slug: h.meta_json for h in db.edges_from("a")}
            want = {t: "{%s}" % ",".join('"%s":%s' % (m, v) for m, v in sorted(ms.items()))
                    for t, ms in model.items()}
            if got != want:
                return ("differs", op, got, want)
    finally:
        db.close()
    return None


def random_ops(rng, count):
    ops = []
    for _ in range(count):
        roll = rng.random()
        target = rng.choice("xyz")
        if roll < 0.35:
            members = sorted({rng.choice("uv"): rng.choice(POOL) for _ in range(rng.randint(1, 2))}
                             .items())
            ops.append(("link", target, members))
        elif roll < 0.75:
            ops.append(("update", target, rng.choice("uv"), rng.choice(POOL)))
        elif roll < 0.85:
            ops.append(("unlink", target))
        else:
            ops.append((rng.choice(["reopen", "paged"]),))
    return ops


def test_random_edge_writes_read_back_as_a_model_of_them(tmp_path):
    rng = random.Random(20261216)
    runs = [0]

    def fails(ops):
        runs[0] += 1
        return run_ops(str(tmp_path / f"r{runs[0]}"), ops) is not None

    for _ in rounds(EDGE_WRITE_ROUNDS, "QV_EDGE_META_SECONDS"):
        ops = random_ops(rng, 30)
        if fails(ops):
            small = drop_while_failing(ops, fails)
            runs[0] += 1
            pytest.fail(f"{small}: {run_ops(str(tmp_path / f'r{runs[0]}'), small)}")
    assert runs[0] > 0


@pytest.mark.parametrize("mode", ["memory", "durable", "paged"])
def test_edge_statements_keep_values_and_a_failed_commit_puts_them_back(tmp_path, mode):
    path = str(tmp_path / "db")
    db = DB() if mode == "memory" else DB(path)
    for k in "abc":
        db.execute(f"INSERT INTO t (_key) VALUES ('{k}')")
    db.execute("INSERT ('t/a')-[:T {w: 5}]->('t/b')")
    db.execute("INSERT ('t/b')-[:T {w: true}]->('t/c')")
    if mode == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(path)

    def metas():
        return [h.meta_json for h in db.edges_from("t/a") + db.edges_from("t/b")]

    try:
        assert metas() == ['{"w":5}', '{"w":true}']
        db.execute("UPDATE ('t/a')-[:T]->('t/b') SET w = false")
        db.execute("UPDATE ('t/b')-[:T]->('t/c') SET w = 9223372036854775813")
        settled = ['{"w":false}', '{"w":9223372036854775813}']
        assert metas() == settled
        db.execute("BEGIN")
        db.execute("UPDATE ('t/a')-[:T]->('t/b') SET w = 2")
        db.execute("UPDATE ('t/b')-[:T]->('t/c') SET w = -0.0")
        db.execute("INSERT ('t/c')-[:T {w: 9007199254740993}]->('t/a')")
        db.execute("DROP TABLE no_such_table")
        with pytest.raises(OSError, match="no_such_table"):
            db.execute("COMMIT")
        assert metas() == settled and db.edges_from("t/c") == []
        db.execute("UPDATE ('t/a')-[:T]->('t/b') SET w = 2")
        db.execute("UPDATE ('t/b')-[:T]->('t/c') SET w = -0.0")
        assert metas() == ['{"w":2}', '{"w":-0.0}']
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["memory", "paged"])
def test_ordering_by_an_edge_member_sees_values_outside_the_columns(tmp_path, mode):
    path = str(tmp_path / "db")
    db = DB() if mode == "memory" else DB(path)
    for k in "abcde":
        db.put(k, json.dumps({"_collection": "p", "_key": k}))
    # 5 makes the column numeric; the big integer and -0.0 are kept beside it.
    for target, w in (("b", "5"), ("c", "9223372036854775813"), ("d", "-0.0"), ("e", "-3")):
        db.link_meta("a", target, "O", '{"w":%s}' % w)
    if mode == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(path)
    try:
        got = ws(db.query("SELECT y._key AS k, e.w AS w FROM MATCH (x:p)-[e:O]->(y:p) "
                          "ORDER BY e.w DESC"))
        assert got == ['{"k":"c","w":9223372036854775813}', '{"k":"b","w":5}',
                       '{"k":"d","w":-0.0}', '{"k":"e","w":-3}']
        assert ws(db.query("SELECT y._key AS k FROM MATCH (x:p)-[e:O]->(y:p) "
                           "WHERE e.w > 1000")) == ['{"k":"c"}']
    finally:
        db.close()
