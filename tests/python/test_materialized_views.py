"""Materialized views and the trigram signature index as a user meets them through execute
and query: a view's rows stored as documents, refreshed whole or not at all, and LIKE giving
the same answers with a signature index as without one."""
import json
import random
import re

import pytest

import roads
from every_open import on_every_open
from quorvel import DB


def put_src(db, key, n, name):
    db.put(f"src/{key}", json.dumps({"_collection": "src", "n": n, "name": name}))


def view_keys(db, name):
    return sorted(h.slug for h in db.query(f"SELECT * FROM {name}"))


@pytest.fixture
def db():
    d = DB()
    for i, name in enumerate(["ann", "bob", "cyd", "dee"]):
        put_src(d, f"k{i}", i, name)
    yield d
    d.close()


def test_create_and_refresh(db):
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2") == 2
    assert view_keys(db, "v") == ["v/k2", "v/k3"]
    doc = json.loads(db.get("v/k2"))
    assert (doc["_collection"], doc["_key"], doc["_id"], doc["name"]) == ("v", "k2", "src/k2", "cyd")
    db.remove("src/k3")
    put_src(db, "k9", 9, "zed")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 2
    assert view_keys(db, "v") == ["v/k2", "v/k9"]
    # "id" names the key when the projection has one.
    assert db.execute("CREATE MATERIALIZED VIEW names AS SELECT name AS id, n FROM src") == 4
    assert view_keys(db, "names")[:2] == ["names/ann", "names/bob"]


NO_KEY = re.escape("materialized view 'v' projection must include an 'id' (or '_key') column")


@pytest.mark.parametrize("query, change, message", [
    ("SELECT n FROM src", None, NO_KEY),
    ("SELECT name AS id FROM src", lambda d: put_src(d, "x", 7, "bob"), "more than one row"),
    ("SELECT name AS id FROM src",
     lambda d: d.put("src/x", '{"_collection":"src","name":5}'), NO_KEY),
])
def test_refused_rows_leave_the_old_contents(db, query, change, message):
    if change is None:
        with pytest.raises(OSError, match=message):
            db.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
        assert view_keys(db, "v") == []
        return
    db.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
    before = view_keys(db, "v")
    change(db)
    with pytest.raises(OSError, match=message):
        db.execute("REFRESH VIEW v")
    assert view_keys(db, "v") == before


@pytest.mark.parametrize("forced", ["0", "1"], ids=["one_run", "morsels_of_three"])
@pytest.mark.parametrize("order, message", [("ASC", NO_KEY), ("DESC", "more than one row")])
def test_the_first_refused_row_in_row_order_is_told(monkeypatch, forced, order, message):
    """The rows are made on every core (QV_FORCE_PARALLEL_SCAN=1 cuts a dozen rows into
    morsels of three), yet the refusal told is the first a pass over the rows meets."""
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", forced)
    d = DB()
    for n in range(12):
        name = 5 if n == 3 else ("dup" if n in (8, 9) else f"name{n}")
        d.put(f"src/k{n}", json.dumps({"_collection": "src", "n": n, "name": name}))
    with pytest.raises(OSError, match=message):
        d.execute(f"CREATE MATERIALIZED VIEW v AS SELECT name AS id, n FROM src ORDER BY n {order}")
    assert view_keys(d, "v") == []
    d.put("src/k3", json.dumps({"_collection": "src", "n": 3, "name": "three"}))
    d.remove("src/k9")
    assert d.execute(f"CREATE MATERIALIZED VIEW v AS SELECT name AS id, n FROM src ORDER BY n {order}") == 11
    assert json.loads(d.get("v/three"))["n"] == 3


def test_names_that_are_taken(db):
    db.execute("CREATE TABLE t (x TEXT)")
    for name in ("src", "t"):
        with pytest.raises(OSError, match=f"materialized view name '{name}' is already a table or collection"):
            db.execute(f"CREATE MATERIALIZED VIEW {name} AS SELECT * FROM src")
    with pytest.raises(OSError, match="no materialized view named 'nope'"):
        db.execute("REFRESH VIEW nope")


def test_reopen_keeps_documents_autoindexes_and_the_view(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as d:
        d.put("geo/g", json.dumps({"_collection": "geo", "title": "river walk",
                                   "place": {"type": "Point", "coordinates": [1, 2]}}))
        assert d.execute("CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT * FROM geo") == 1
        assert len(d.query("SELECT * FROM v WHERE BM25(title, 'river') > 0")) == 1
    for compact in (True, False):
        with DB(path) as d:
            assert view_keys(d, "v") == ["v/g"]
            assert len(d.query("SELECT * FROM v WHERE BM25(title, 'river') > 0")) == 1
            assert d.execute("REFRESH VIEW v") == 1
            assert len(d.query("SELECT * FROM v WHERE BM25(title, 'river') > 0")) == 1
            if compact:
                d.compact()


OPENERS = {"writable": DB, "read_only": DB.open_read_only, "paged": DB.open_paged}


def board_dir(path, checkpoint):
    """A durable directory with the view board over src (n >= 2), then a source change the
    view has not seen: the definition only in the log, or folded into a checkpoint."""
    with DB(path) as d:
        for i in range(4):
            put_src(d, f"k{i}", i, f"name{i}")
        assert d.execute("CREATE MATERIALIZED VIEW board AS SELECT * FROM src WHERE n >= 2") == 2
        if checkpoint:
            d.compact()
        put_src(d, "k9", 9, "late")
        d.remove("src/k2")


@pytest.mark.parametrize("checkpoint", [False, True], ids=["from_log", "from_checkpoint"])
@pytest.mark.parametrize("opener", OPENERS)
def test_view_definition_survives_a_reopen(tmp_path, checkpoint, opener):
    path = str(tmp_path / "db")
    board_dir(path, checkpoint)
    with OPENERS[opener](path) as d:
        assert view_keys(d, "board") == ["board/k2", "board/k3"]
        if opener == "read_only":
            with pytest.raises(OSError, match="read-only"):
                d.execute("REFRESH VIEW board")
            assert view_keys(d, "board") == ["board/k2", "board/k3"]
            return
        assert d.execute("REFRESH VIEW board") == 2
        assert view_keys(d, "board") == ["board/k3", "board/k9"]
    # The refresh is logged like any write; the definition outlives a second reopen too.
    with DB.open_read_only(path) as d:
        assert view_keys(d, "board") == ["board/k3", "board/k9"]
    with DB(path) as d:
        d.compact()
        put_src(d, "k8", 8, "later")
        assert d.execute("REFRESH MATERIALIZED VIEW board") == 3


def refresh_outcome(d, name):
    try:
        return d.execute(f"REFRESH VIEW {name}"), view_keys(d, name)
    except OSError as e:
        return str(e), view_keys(d, name)


# Statements after which a reopen must know the views the session knew: a redefinition, a
# view created inside COMMIT, one whose CREATE refused its rows (it is not defined), one
# dropped as a table (its definition goes too), and a COMMIT that failed and took its view
# back. Each with the one
# error its statements must end in (or None) and what REFRESH then answers live: the rows it
# wrote, or its refusal. An error alike live and reopened is agreement only where named here.
ROWS_REFUSAL = "invalid value: materialized view 'board' projection must include an 'id' (or '_key') column"
VIEW_HISTORIES = {
    "redefined": (["CREATE MATERIALIZED VIEW board AS SELECT * FROM src WHERE n >= 1",
                   "CREATE MATERIALIZED VIEW board AS SELECT * FROM src WHERE n >= 3"], None, 2),
    "in_commit": (["BEGIN", "CREATE MATERIALIZED VIEW board AS SELECT * FROM src", "COMMIT"],
                  None, 5),
    "refused_rows": (["CREATE MATERIALIZED VIEW board AS SELECT n FROM src"], ROWS_REFUSAL,
                     "invalid value: no materialized view named 'board'"),
    "table_dropped": (["CREATE MATERIALIZED VIEW board AS SELECT * FROM src", "DROP TABLE board"],
                      None, "invalid value: no materialized view named 'board'"),
    "failed_commit": (["BEGIN", "CREATE MATERIALIZED VIEW board AS SELECT * FROM src",
                       "DROP TABLE no_such_table", "COMMIT"],
                      "invalid value: table 'no_such_table' does not exist",
                      "invalid value: no materialized view named 'board'"),
}


@pytest.mark.parametrize("checkpoint", [False, True], ids=["from_log", "from_checkpoint"])
@pytest.mark.parametrize("history", VIEW_HISTORIES)
def test_reopen_knows_the_views_the_session_knew(tmp_path, history, checkpoint):
    import shutil
    statements, refusal, refreshed = VIEW_HISTORIES[history]
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    d = DB(path)
    for i in range(4):
        put_src(d, f"k{i}", i, f"name{i}")
    errors = []
    for sql in statements:
        try:
            d.execute(sql)
        except OSError as e:
            errors.append(str(e))
    assert errors == ([refusal] if refusal else [])
    if checkpoint:
        d.compact()
    put_src(d, "k7", 7, "name7")
    shutil.copytree(path, copy)  # as a crash would leave it
    live = refresh_outcome(d, "board")
    d.close()
    assert live[0] == refreshed
    with DB(copy) as again:
        assert refresh_outcome(again, "board") == live


def test_a_refresh_replays_from_the_log_as_it_was_stored(tmp_path):
    """The log a durable refresh wrote, read by an open that did not see it close, gives the
    view's documents byte for byte, the rows that left the query gone."""
    import shutil
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    d = DB(path)
    for i in range(40):
        put_src(d, f"k{i}", i, f"name{i}")
    d.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 10")
    d.compact()
    for i in range(5):
        d.remove(f"src/k{10 + i}")
    put_src(d, "k99", 99, "late")
    assert d.execute("REFRESH VIEW v") == 26
    stored = {k: d.get(k) for k in view_keys(d, "v")}
    assert "v/k10" not in stored and "v/k99" in stored
    shutil.copytree(path, copy)  # as a crash would leave it: the refresh only in the log
    d.close()
    with DB(copy) as again:
        assert {k: again.get(k) for k in view_keys(again, "v")} == stored


def test_refresh_inside_a_transaction(db):
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src")
    db.execute("BEGIN")
    db.execute("DELETE FROM src WHERE n = 0")
    assert db.execute("REFRESH VIEW v") == 0
    assert db.execute("COMMIT") == 4
    assert view_keys(db, "v") == ["v/k1", "v/k2", "v/k3"]


def test_failed_commit_takes_a_refresh_back(db):
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2")
    before = {k: db.get(k) for k in view_keys(db, "v")}
    put_src(db, "k9", 9, "zed")
    db.execute("BEGIN")
    db.execute("DELETE FROM src WHERE n = 2")
    db.execute("REFRESH VIEW v")
    db.execute("DROP TABLE no_such_table")
    with pytest.raises(OSError, match="no_such_table"):
        db.execute("COMMIT")
    # The old contents, byte for byte; the document the refresh would have added is gone.
    assert {k: db.get(k) for k in view_keys(db, "v")} == before
    assert db.get("v/k9") is None and db.get("src/k2") is not None


WORDS = ["Joanne", "ANNA", "hanna", "école", "ÉCOLE", "straße", "ab", "a%b", "x_y", "5", "Σίσυφος"]


def random_text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 3)))


def random_doc(rng, i):
    doc = {"_collection": rng.choice(["docs", "other"])}
    if rng.random() < 0.85:
        doc["name"] = random_text(rng) if rng.random() < 0.9 else rng.randint(0, 9)
    return f"{doc['_collection']}/d{i}", json.dumps(doc)


def test_like_with_a_signature_index_answers_as_without(tmp_path):
    """Two databases with the same writes, one with a signature index built halfway."""
    rng = random.Random(5)
    plain, indexed = DB(), DB()
    writes = [random_doc(rng, i) for i in range(150)]
    for slug, text in writes:
        plain.put(slug, text)
        indexed.put(slug, text)
    # Declared on a table of its own, so no GIN store of "name" shadows the signature way.
    indexed.execute("CREATE INDEX ON marker USING gist (name)")
    for db in (plain, indexed):
        for i in range(100, 180):
            db.put(*random_doc(random.Random(i), i))
        for i in range(0, 180, 11):
            for c in ("docs", "other"):
                if db.get(f"{c}/d{i}") is not None:
                    db.remove(f"{c}/d{i}")
        db.execute("UPDATE docs SET name = 'Anne-Marie' WHERE name = 'ANNA'")
        db.execute("DROP TABLE other")
    patterns = ["%ann%", "ann", "%cole%", "ÉCO%", "%a%b%", "%x_y%", "straß", "%5%", "han%anna",
                "%σίσ%", "  %joanne%  ", "Anne-Marie"]
    for pattern in patterns:
        for op in ("LIKE", "ILIKE"):
            for sql in (f"SELECT * FROM docs WHERE name {op} '{pattern}'",
                        f"SELECT name FROM docs WHERE name {op} '{pattern}' AND _key != 'd1'"):
                want = sorted(h.slug for h in plain.query(sql))
                assert sorted(h.slug for h in indexed.query(sql)) == want, sql
            limited = f"SELECT * FROM docs WHERE name {op} '{pattern}' LIMIT 3"
            assert len(indexed.query(limited)) == len(plain.query(limited)), limited


# Keys around the two members a view sets ("" and "B" before "_collection", "_d" between
# them, "_z" and "é" after), keys with escapes, which take the road through a read value,
# and a key value with escapes.
TRICKY_DOCS = [
    {"": 0, "B": 1, "_a": [1, {"b": 2, "a": 1}], "_d": 2, "_z": None, "é": "x", "n": 1.5,
     "name": "plain"},
    {"a\"q": 3, "tab\tkey": "t", "n": 2, "name": "s\\l"},
    {"id": "k\"1\\", "A": None, "n": 3, "name": "line\nbreak"},
    {"$": "\u0001", "0": True, "n": 4, "name": "ünï"},
    # Members the put itself reads, which a splice tells it where it wrote.
    {"_id": "own", "_created_unix": 5, "_updated_unix": "x", "o": {"p": [1]}, "n": 5,
     "name": "sys"},
]
# Without a key that is written with an escape every row is spliced, and the put reads no
# text to find its members.
SPLICED_DOCS = [{k: v for k, v in d.items() if k.isascii() and k.isprintable() and '"' not in k
                 and "\\" not in k} for d in TRICKY_DOCS]


STAMPS = re.compile(r'"_(created|updated)_unix":\d+')


@pytest.mark.parametrize("docs", [TRICKY_DOCS, SPLICED_DOCS], ids=["tricky", "spliced"])
@pytest.mark.parametrize("query", [
    "SELECT * FROM src",
    "SELECT _key, name, n FROM src",
    "SELECT name AS id, n FROM src",
])
def test_view_documents_are_the_rows_written_with_their_key_and_collection(tmp_path, query,
                                                                           docs):
    """Each view document is stored as a put of the row's object with "_key" and
    "_collection" set, written in the canonical form (keys ascending, compact, the writer's
    escapes) would store it, on CREATE and REFRESH; the log replays the same bytes."""
    path = str(tmp_path / "db")
    d = DB(path)
    for i, doc in enumerate(docs):
        d.put(f"src/d{i}", json.dumps({"_collection": "src", **doc}))
    reference = DB()
    for hit in d.query(query):
        row = json.loads(hit.payload)
        key = row.get("id", row.get("_key"))
        text = json.dumps({**row, "_key": key, "_collection": "v"}, sort_keys=True,
                          separators=(",", ":"), ensure_ascii=False)
        reference.put(f"v/{key}", text)

    def check():
        stored = {k: d.get(k) for k in view_keys(d, "v")}
        assert sorted(stored) == view_keys(reference, "v")
        for slug, text in stored.items():
            # The put stamps the time members: only their digits may differ.
            assert STAMPS.sub("", text) == STAMPS.sub("", reference.get(slug)), slug
        return stored

    assert d.execute(f"CREATE MATERIALIZED VIEW v AS {query}") == len(docs)
    check()
    assert d.execute("REFRESH VIEW v") == len(docs)
    stored = check()
    d.close()
    with DB(path) as again:
        assert {k: again.get(k) for k in view_keys(again, "v")} == stored


@pytest.mark.parametrize("lead", ["/* c */ ", "-- c\n", "  /* a */ -- b\n\t/* c */"])
def test_view_statements_take_a_leading_comment(db, lead):
    assert db.execute(f"{lead}CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2") == 2
    assert view_keys(db, "v") == ["v/k2", "v/k3"]
    put_src(db, "k9", 9, "zed")
    assert db.execute(f"{lead}REFRESH VIEW v") == 3
    assert db.execute(f"{lead}REFRESH MATERIALIZED VIEW v;") == 3
    assert view_keys(db, "v") == ["v/k2", "v/k3", "v/k9"]


# A CREATE over a view's name redefines it: the view then holds what its new query answers,
# at once and after any reopen, none of the old query's rows beside them.
def put_p(d, i, a):
    d.put(f"p/{i}", json.dumps({"_collection": "p", "a": a, "t": f"word{i} common"}))


def key_to_a(hits):
    out = {}
    for h in hits:
        doc = h.payload if isinstance(h.payload, dict) else json.loads(h.payload)
        out[h.slug.split("/", 1)[1]] = doc["a"]
    return out


def new_query(steps):
    last = [s for s in steps if isinstance(s, str) and s.startswith("CREATE")][-1]
    return last.split(" AS ", 1)[1]


def run_steps(d, steps):
    for s in steps:
        if isinstance(s, str):
            d.execute(s)
        else:
            put_p(d, *s)


VIEW_AT_LEAST_2 = "CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a >= 2"
REDEFINITIONS = {
    "disjoint": [VIEW_AT_LEAST_2, "CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a < 1"],
    # p/3 changed between the two: the row both queries answer takes its new value.
    "overlapping": ["CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a >= 1", (3, 30),
                    VIEW_AT_LEAST_2],
    "in_commit": [VIEW_AT_LEAST_2, "BEGIN", "CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a < 1",
                  "COMMIT"],
    "autoindex": ["CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT * FROM p WHERE a >= 2",
                  "CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT * FROM p WHERE a < 1"],
    "no_rows_left": [VIEW_AT_LEAST_2, "CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a > 99"],
}


def assert_view_answers(d, query, indexed):
    expected = key_to_a(d.query(query))
    assert key_to_a(d.query("SELECT * FROM v")) == expected
    if indexed:  # the automatic text index reads the same rows as the scan
        assert key_to_a(d.query("SELECT * FROM v WHERE BM25(t, 'common') > 0")) == expected


@pytest.mark.parametrize("opener", ["memory", "durable", "paged"])
@pytest.mark.parametrize("steps", REDEFINITIONS.values(), ids=REDEFINITIONS.keys())
def test_recreate_holds_what_the_new_query_answers(tmp_path, steps, opener):
    import shutil
    query = new_query(steps)
    indexed = "AUTOINDEX" in steps[-1]
    if opener == "memory":
        d = DB()
        for i in range(4):
            put_p(d, i, i)
        run_steps(d, steps)
        assert_view_answers(d, query, indexed)
        return
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    with DB(path) as d:
        for i in range(4):
            put_p(d, i, i)
        d.compact()
    d = DB(path) if opener == "durable" else DB.open_paged(path)
    run_steps(d, steps)
    assert_view_answers(d, query, indexed)
    shutil.copytree(path, copy)  # as a crash would leave it: the redefinition only in the log
    d.close()
    for reopen in (lambda: DB(copy), lambda: DB.open_paged(path)):
        with reopen() as again:
            assert_view_answers(again, query, indexed)
            again.execute("REFRESH VIEW v")  # the new definition is the one kept
            assert_view_answers(again, query, indexed)


def test_failed_commit_takes_a_recreate_back(tmp_path):
    import shutil
    path, copy = str(tmp_path / "db"), str(tmp_path / "copy")
    d = DB(path)
    for i in range(4):
        put_p(d, i, i)
    d.execute(VIEW_AT_LEAST_2)
    before = {k: d.get(k) for k in view_keys(d, "v")}
    d.execute("BEGIN")
    d.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE a < 1")
    d.execute("DROP TABLE no_such_table")
    with pytest.raises(OSError, match="no_such_table"):
        d.execute("COMMIT")
    shutil.copytree(path, copy)
    for db in (d, DB(copy)):
        # The old rows byte for byte, and the old definition: a refresh answers a >= 2.
        assert {k: db.get(k) for k in view_keys(db, "v")} == before
        put_p(db, 9, 9)
        assert db.execute("REFRESH VIEW v") == 3
        db.close()


def test_refused_recreate_changes_nothing(db):
    """Rows the new query cannot make leave the view as it was: its rows and its query."""
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2")
    before = {k: db.get(k) for k in view_keys(db, "v")}
    with pytest.raises(OSError, match=NO_KEY):
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT n FROM src")
    assert {k: db.get(k) for k in view_keys(db, "v")} == before
    put_src(db, "k9", 9, "zed")
    assert db.execute("REFRESH VIEW v") == 3


# Views and the catalog statements around them. Each case runs its statements on a durable
# directory and checks the outcome three times: live, after an open that replays the log,
# and after a checkpoint and an open.
def on_every_road(tmp_path, make, check):
    path = str(tmp_path / "db")
    with DB(path) as d:
        make(d)
        check(d)
    with DB(path) as d:
        check(d)
        d.compact()
    with DB(path) as d:
        check(d)


def players(d):
    d.execute("CREATE TABLE players (name TEXT, score INTEGER)")
    d.execute("INSERT INTO players (_key, name, score) VALUES ('ann', 'ann', 7), "
              "('bob', 'bob', 3), ('cyd', 'cyd', 9)")
    d.execute("CREATE MATERIALIZED VIEW board AS SELECT * FROM players WHERE score >= 5")


def test_a_table_never_takes_a_views_name(tmp_path):
    def check(d):
        for sql in ("CREATE TABLE board (name TEXT, score INTEGER, note TEXT)",
                    "ALTER TABLE players RENAME TO board"):
            with pytest.raises(OSError, match="table name 'board' is already a materialized view"):
                d.execute(sql)
        assert d.schema_ddl("board") is None
        d.execute("INSERT INTO players (_key, name, score) VALUES ('dee', 'dee', 5)")
        assert d.execute("REFRESH VIEW board") == 3
        assert view_keys(d, "board") == ["board/ann", "board/cyd", "board/dee"]
        d.execute("DELETE FROM players WHERE _key = 'dee'")
        assert d.execute("REFRESH VIEW board") == 2
    on_every_road(tmp_path, players, check)


@pytest.mark.parametrize("drop", ["DROP TABLE board", "DROP VIEW board",
                                  "drop materialized view IF EXISTS board"])
def test_a_dropped_view_is_gone_with_its_definition(tmp_path, drop):
    def make(d):
        players(d)
        d.execute("CREATE MATERIALIZED VIEW empty AS SELECT * FROM players WHERE score > 99")
        assert d.execute(drop) == 2
        assert d.execute("DROP VIEW empty") == 0  # a view without rows is still one
        with pytest.raises(OSError, match="no materialized view named 'players'"):
            d.execute("DROP VIEW players")
        assert d.execute("DROP VIEW IF EXISTS players") == 0

    def check(d):
        for name in ("board", "empty"):
            with pytest.raises(OSError, match=f"no materialized view named '{name}'"):
                d.execute(f"REFRESH VIEW {name}")
        assert view_keys(d, "board") == []
        assert "board" not in d.collection_names()
        assert d.query("SELECT COUNT(*) AS n FROM players")[0].payload == '{"n":3}'
    on_every_road(tmp_path, make, check)
    with DB(str(tmp_path / "db")) as d:  # the name is free again
        d.execute("CREATE TABLE board (name TEXT)")
        assert d.execute("DROP TABLE board") == 0
        assert d.execute("CREATE MATERIALIZED VIEW board AS SELECT * FROM players") == 3


def test_a_failed_commit_takes_a_dropped_view_back(db):
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src WHERE n >= 2")
    db.execute("BEGIN")
    db.execute("DROP VIEW v")
    db.execute("DROP TABLE no_such_table")
    with pytest.raises(OSError, match="no_such_table"):
        db.execute("COMMIT")
    put_src(db, "k9", 9, "zed")
    assert db.execute("REFRESH VIEW v") == 3


def totals(d):
    return {h.slug: json.loads(h.payload)["s"] for h in d.query("SELECT * FROM tot")}


def test_renames_keep_views_reading_their_source(tmp_path):
    """The views follow a rename of their table and of its columns, whatever form reads them:
    a grouped select, a qualified join item and a MATCH pattern."""
    def make(d):
        d.execute("CREATE TABLE ev (kind TEXT, amount REAL)")
        d.execute("INSERT INTO ev (_key, kind, amount) VALUES ('e1', 'a', 10), ('e2', 'a', 20), "
                  "('e3', 'b', 5)")
        d.execute("CREATE MATERIALIZED VIEW tot AS SELECT kind AS id, SUM(amount) AS s, "
                  "COUNT(*) AS n FROM ev GROUP BY kind")
        d.execute("CREATE MATERIALIZED VIEW big AS SELECT e._key AS id, e.amount AS amount "
                  "FROM MATCH (e:ev) WHERE e.amount > 6")
        d.execute("ALTER TABLE ev RENAME TO events")
        d.execute("ALTER TABLE events RENAME COLUMN amount TO amt")
        d.execute("INSERT INTO events (_key, kind, amt) VALUES ('e4', 'b', 7)")

    def check(d):
        assert d.execute("REFRESH VIEW tot") == 2
        assert totals(d) == {"tot/a": 30.0, "tot/b": 12.0}
        assert d.execute("REFRESH VIEW big") == 3
        assert view_keys(d, "big") == ["big/e1", "big/e2", "big/e4"]
        assert json.loads(d.get("big/e4"))["amount"] == 7
    on_every_road(tmp_path, make, check)


def test_a_refresh_whose_from_names_nothing_changes_nothing(tmp_path):
    def make(d):
        d.execute("CREATE TABLE ev (kind TEXT, amount REAL)")
        d.execute("INSERT INTO ev (_key, kind, amount) VALUES ('e1', 'a', 10)")
        d.execute("CREATE MATERIALIZED VIEW tot AS SELECT kind AS id, SUM(amount) AS s "
                  "FROM ev GROUP BY kind")
        d.execute("DROP TABLE ev")

    def check(d):
        with pytest.raises(OSError, match="materialized view 'tot' reads 'ev', which is no "
                                          "table or collection"):
            d.execute("REFRESH VIEW tot")
        assert totals(d) == {"tot/a": 10.0}
    on_every_road(tmp_path, make, check)
    with DB(str(tmp_path / "db")) as d:  # the source back: the view reads it again
        d.execute("INSERT INTO ev (_key, kind, amount) VALUES ('e9', 'z', 1)")
        assert d.execute("REFRESH VIEW tot") == 1
        assert totals(d) == {"tot/z": 1.0}


def test_a_refused_create_leaves_no_view(tmp_path):
    def make(d):
        for i in range(3):
            put_src(d, f"k{i}", i, f"name{i}")
        with pytest.raises(OSError, match=NO_KEY):
            d.execute("CREATE MATERIALIZED VIEW v AS SELECT n FROM src")

    def check(d):
        with pytest.raises(OSError, match="no materialized view named 'v'"):
            d.execute("REFRESH VIEW v")
        assert view_keys(d, "v") == []
    on_every_road(tmp_path, make, check)


# Projections whose rows can hold no "id" or "_key": each refused at CREATE from its form,
# whether the source is missing, empty or holds rows.
KEYLESS_PROJECTIONS = [
    "SELECT body FROM players",
    "SELECT body AS ident, score FROM players WHERE score > 1",
    "SELECT COUNT(*) AS n FROM players",
    "SELECT a.body AS body FROM MATCH (a:players)",
    "SELECT a._key FROM MATCH (a:players)-[:k]->(b)",
    "SELECT graph FROM MATCH (a:players)-[:k]->(b)",
    "SELECT a.body AS b FROM players AS a, players AS c",
    "SELECT a._key AS id FROM MATCH (a:players) UNION SELECT a.body AS body FROM MATCH (a:players)",
]


@pytest.mark.parametrize("source", ["missing", "empty", "rows"])
def test_a_keyless_projection_is_refused_whatever_the_source_holds(tmp_path, source):
    def load(d):
        if source != "missing":
            d.execute("CREATE TABLE players (body TEXT, score INTEGER)")
        if source == "rows":
            d.execute("INSERT INTO players (_key, body, score) VALUES ('p1', 'x', 2), "
                      "('p2', 'y', 3)")
            d.execute("INSERT ('players/p1')-[:k]->('players/p2')")

    def change(d):
        # A keyed projection over the same source is taken, and fills once rows come.
        d.execute("CREATE MATERIALIZED VIEW kv AS SELECT _key, body FROM players")
        if source == "missing":
            d.execute("CREATE TABLE players (body TEXT, score INTEGER)")
        if source != "rows":
            d.execute("INSERT INTO players (_key, body, score) VALUES ('p1', 'x', 2)")
        d.execute("REFRESH VIEW kv")

    def check(d, road):
        for query in KEYLESS_PROJECTIONS:
            with pytest.raises(OSError, match=NO_KEY):
                d.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
            with pytest.raises(OSError, match="no materialized view named 'v'"):
                d.execute("REFRESH VIEW v")
        assert view_keys(d, "v") == [], road
        assert view_keys(d, "kv") == (["kv/p1", "kv/p2"] if source == "rows" else ["kv/p1"]), road

    roads.on_every_road(tmp_path, load, change, check)


# A view of a table's rows that show its VECTOR column, by name or alias: the field each
# view document holds the vector under.
@pytest.mark.parametrize("projection,field", [("*", "emb"), ("_key, emb", "emb"),
                                              ("_key, cat, emb AS v", "v")])
def test_a_view_of_rows_with_vectors_holds_them_as_vectors(tmp_path, projection, field):
    def write(d):
        d.execute("CREATE TABLE items (cat TEXT, emb VECTOR)")
        d.execute("INSERT INTO items (_key, cat, emb) VALUES ('a', 'x', [1.0, 0.0]), "
                  "('b', 'x', [0.6, 0.8]), ('c', 'y', [0.0, 1.0])")
        assert d.execute(f"CREATE MATERIALIZED VIEW xs AS SELECT {projection} FROM items "
                         "WHERE cat = 'x'") == 2
        assert d.execute(f"CREATE INDEX ON xs USING hnsw ({field})") == 1
        d.execute("UPDATE items SET emb = [0.0, 1.0] WHERE _key = 'a'")
        d.execute("INSERT INTO items (_key, cat, emb) VALUES ('e', 'x', [0.8, 0.6])")
        assert d.execute("REFRESH VIEW xs") == 3

    def check(d, road):
        want = {"xs/a": [0.0, 1.0], "xs/b": [0.6, 0.8], "xs/e": [0.8, 0.6]}
        for slug, v in want.items():
            assert d.get_vector(slug, field) == pytest.approx(v), (road, slug)
            assert json.loads(d.get(slug))[field] == pytest.approx(v), (road, slug)
        assert not d.contains("xs/c"), road
        near = f"SELECT _key FROM xs WHERE VECTOR_NEAR({field}, [1.0, 0.0], 1)"
        assert [h.slug for h in d.query(near)] == ["xs/e"], road
        scores = {h.slug: json.loads(h.payload)["d"] for h in d.query(
            f"SELECT _key, VECTOR_L2({field}, [0.0, 1.0]) AS d FROM xs")}
        assert scores == {"xs/a": 0.0, "xs/b": pytest.approx(0.4),  # squared distances
                          "xs/e": pytest.approx(0.8)}, road

    on_every_open(tmp_path, write, check)


# SQL writes into a view's name: the next REFRESH would undo each of them (delete an inserted
# row, put back a deleted or updated one), so all three are refused, naming the view, with
# nothing changed and nothing logged; the statements ($n ones too) and the row as each leaves
# `board/ann`.
VIEW_WRITES = [
    ("INSERT into", "INSERT INTO board (_key, name, score) VALUES ('manual', 'x', 1)", None),
    ("INSERT into", "INSERT INTO board (_key, name) VALUES ('m1', 'x'), ('m2', 'y')", None),
    ("INSERT into", "INSERT INTO board (_key, name, score) VALUES ($1, $2, $3)", ["p", "x", 1]),
    ("UPDATE", "UPDATE board SET score = 99 WHERE _key = 'ann'", None),
    ("UPDATE", "UPDATE board SET score = 99", None),
    ("UPDATE", "UPDATE public.board SET note = [1.0, 2.0]", None),
    ("DELETE from", "DELETE FROM board WHERE _key = 'ann'", None),
    ("DELETE from", "DELETE FROM board WHERE _key = $1", ["ann"]),
    ("DELETE from", "DELETE FROM board", None),
]


def board_rows(d):
    return {h.slug: json.loads(h.payload)["score"] for h in d.query("SELECT * FROM board")}


def logged(tmp_path):
    """The log's frames: a writer keeps zeros reserved past them."""
    return (tmp_path / "db" / "wal.log").read_bytes().rstrip(b"\0")


def test_sql_writes_into_a_view_are_refused(tmp_path):
    def write(d, sql, params):
        return d.execute(sql, params) if params is not None else d.execute(sql)

    def check(d):
        for verb, sql, params in VIEW_WRITES:
            refused = re.escape(f"cannot {verb} materialized view 'board': REFRESH VIEW "
                                "replaces its rows")
            size = logged(tmp_path)
            with pytest.raises(OSError, match=refused):
                write(d, sql, params)
            # Inside a transaction the refusal comes at COMMIT, and takes the transaction's
            # other writes with it.
            d.execute("BEGIN")
            d.execute("INSERT INTO players (_key, name, score) VALUES ('eve', 'eve', 8)")
            assert write(d, sql, params) == 0
            with pytest.raises(OSError, match=refused):
                d.execute("COMMIT")
            assert logged(tmp_path) == size, sql
            assert board_rows(d) == {"board/ann": 7, "board/cyd": 9}, sql
            assert not d.contains("players/eve"), sql
        # The view's own upkeep goes on: its refresh, and the AUTOINDEX index over its rows.
        d.execute("INSERT INTO players (_key, name, score) VALUES ('dee', 'dee', 5)")
        assert d.execute("REFRESH VIEW board") == 3
        assert [h.slug for h in d.query("SELECT _key FROM board WHERE BM25(name, 'dee') > 0")] \
            == ["board/dee"]
        d.execute("DELETE FROM players WHERE _key = 'dee'")
        assert d.execute("REFRESH VIEW board") == 2

    def make(d):
        d.execute("CREATE TABLE players (name TEXT, score INTEGER)")
        d.execute("INSERT INTO players (_key, name, score) VALUES ('ann', 'ann', 7), "
                  "('bob', 'bob', 3), ('cyd', 'cyd', 9)")
        d.execute("CREATE MATERIALIZED VIEW board AUTOINDEX AS SELECT * FROM players "
                  "WHERE score >= 5")
    on_every_road(tmp_path, make, check)
    with DB(str(tmp_path / "db")) as d:  # a dropped view's name takes writes again
        assert d.execute("DROP VIEW board") == 2
        assert write(d, *VIEW_WRITES[0][1:]) == 1
        assert d.execute("UPDATE board SET score = 2") == 1
        assert d.execute("DELETE FROM board") == 1


# The document writes that name no table, each into the view's rows: refused as the SQL
# writes are, before anything is logged.
DOCUMENT_WRITES_INTO_A_VIEW = [
    ("put into", lambda d: d.put("board/ann", json.dumps({"_collection": "board", "score": 1}))),
    ("put into", lambda d: d.put("board/new", json.dumps({"_collection": "board", "score": 1}))),
    # Another slug that would join the view's collection, and a view row moved out of it.
    ("put into", lambda d: d.put("elsewhere/z", '{"_collection": "board", "score": 1}')),
    ("put into", lambda d: d.put("board/cyd", '{"_collection": "players", "score": 1}')),
    ("put into", lambda d: d.put_many([("players/zed", '{"_collection": "players"}'),
                                       ("board/zed", '{"_collection": "board"}')])),
    ("remove from", lambda d: d.remove("board/ann")),
    ("DELETE from", lambda d: d.execute("DELETE FROM ALL")),
    ("DELETE from", lambda d: d.execute("DELETE FROM ALL WHERE score > 8")),
]


def test_document_writes_into_a_view_are_refused(tmp_path):
    def change(d):
        # What touches no row of the view goes ahead.
        assert d.execute("DELETE FROM ALL WHERE score < 5") == 1
        d.put("players/dee", json.dumps({"_collection": "players", "name": "dee", "score": 5}))
        d.remove("players/dee")

    def check(d, road):
        for verb, write in DOCUMENT_WRITES_INTO_A_VIEW:
            size = logged(tmp_path)
            with pytest.raises(OSError, match=re.escape(
                    f"cannot {verb} materialized view 'board': REFRESH VIEW replaces its rows")):
                write(d)
            assert logged(tmp_path) == size, (road, verb)
            assert board_rows(d) == {"board/ann": 7, "board/cyd": 9}, (road, verb)
        assert not d.contains("players/zed") and not d.contains("elsewhere/z"), road
        assert sorted(d.all_slugs()) == ["board/ann", "board/cyd", "players/ann", "players/cyd"]

    roads.on_every_road(tmp_path, players, change, check)


# ALTER TABLE of a view's name: a view declared by AUTOINDEX or CREATE INDEX on it would
# otherwise take it, and the renamed rows went back to the view at its next REFRESH.
ALTERS_OF_A_VIEW = ["ALTER TABLE board RENAME TO b2", "ALTER TABLE board ADD COLUMN x TEXT",
                    "ALTER TABLE board DROP COLUMN name", "ALTER TABLE board DROP COLUMN IF EXISTS x",
                    "ALTER TABLE board RENAME COLUMN name TO n2",
                    "ALTER TABLE board ALTER COLUMN score TYPE REAL"]


@pytest.mark.parametrize("declare", ["", "AUTOINDEX", "CREATE INDEX ON board USING btree (score)"])
def test_alter_table_of_a_view_is_refused(tmp_path, declare):
    def make(d):
        players(d)
        if declare == "AUTOINDEX":
            d.execute("CREATE MATERIALIZED VIEW board AUTOINDEX AS SELECT * FROM players "
                      "WHERE score >= 5")
        elif declare:
            d.execute(declare)

    def check(d):
        ddl = d.schema_ddl("board")
        for sql in ALTERS_OF_A_VIEW:
            size = logged(tmp_path)
            refused = re.escape("cannot ALTER TABLE materialized view 'board'")
            with pytest.raises(OSError, match=refused):
                d.execute(sql)
            d.execute("BEGIN")
            d.execute(sql)
            with pytest.raises(OSError, match=refused):
                d.execute("COMMIT")
            assert logged(tmp_path) == size, sql
            assert d.schema_ddl("board") == ddl, sql
        assert "b2" not in d.collection_names()
        assert board_rows(d) == {"board/ann": 7, "board/cyd": 9}
        d.execute("INSERT INTO players (_key, name, score) VALUES ('dee', 'dee', 5)")
        assert d.execute("REFRESH VIEW board") == 3
        d.execute("DELETE FROM players WHERE _key = 'dee'")
        assert d.execute("REFRESH VIEW board") == 2
    on_every_road(tmp_path, make, check)


def knows(d):
    d.execute("CREATE TABLE people (name TEXT, emb VECTOR)")
    d.execute("INSERT INTO people (_key, name, emb) VALUES ('ana', 'Ana', [1.0, 0.0]), "
              "('ben', 'Ben', [0.0, 1.0]), ('cy', 'Cy', [0.6, 0.8])")
    d.execute("INSERT ('people/ana')-[:knows]->('people/ben'), ('people/ben')-[:knows]->('people/cy')")


def view_rows(d, name):
    return {h.slug: {k: v for k, v in json.loads(h.payload).items() if not k.startswith("_")}
            for h in d.query(f"SELECT * FROM {name}")}


# Views of a table that ALTER TABLE renames, in the forms that name it: MATCH labels (bare and
# quoted), and `_collection` compared with its name. Each must hold the
# same rows after the rename and a REFRESH as before it.
RENAMED_SOURCES = [
    "SELECT a._key AS id, b.name AS friend FROM MATCH (a:people)-[:knows]->(b:people)",
    "SELECT a._key AS id, b.name AS friend FROM MATCH (a:\"people\")-[:knows]->(b)",
    "SELECT b._key AS id FROM MATCH (:'people')-[:knows]->(b)",
    "SELECT a._key AS id FROM MATCH (a:people)-[:knows]->(b) WHERE b._collection = 'people'",
    "SELECT _key FROM people WHERE _collection IN ('zz', 'people')",
    "SELECT b._key AS id FROM MATCH (:people)<-[:knows]-(b) WHERE b._collection != 'people' "
    "UNION SELECT b._key AS id FROM MATCH (:people)-[:knows]->(b)",
]


@pytest.mark.parametrize("query", RENAMED_SOURCES)
def test_a_rename_keeps_views_naming_the_table_in_any_form(tmp_path, query):
    def make(d):
        knows(d)
        d.put("loose/x", '{"_collection": "loose"}')
        d.execute("INSERT ('loose/x')-[:knows]->('people/ana')")
        d.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
        make.rows = view_rows(d, "v")
        assert make.rows
        d.execute("ALTER TABLE people RENAME TO persons")

    def check(d):
        assert d.execute("REFRESH VIEW v") == len(make.rows)
        assert view_rows(d, "v") == make.rows
    on_every_road(tmp_path, make, check)


@pytest.mark.parametrize("label", ["people", '"people"'])
def test_a_match_view_keeps_its_heads_vectors_after_a_rename(tmp_path, label):
    """The view copies the vectors of the document its MATCH starts from, found by the row's
    key in the head's table: a renamed table's documents keep their old slugs."""
    def make(d):
        knows(d)
        d.execute("CREATE MATERIALIZED VIEW pairs AS SELECT a._key AS id, b.name AS friend "
                  f"FROM MATCH (a:{label})-[:knows]->(b:people)")
        d.execute("ALTER TABLE people RENAME TO persons")
        d.execute("INSERT INTO persons (_key, name, emb) VALUES ('dan', 'Dan', [0.8, 0.6])")
        d.execute("INSERT ('persons/dan')-[:knows]->('people/ana')")

    def check(d):
        assert d.execute("REFRESH VIEW pairs") == 3
        assert view_rows(d, "pairs") == {"pairs/ana": {"id": "ana", "friend": "Ben"},
                                         "pairs/ben": {"id": "ben", "friend": "Cy"},
                                         "pairs/dan": {"id": "dan", "friend": "Ana"}}
        for key, v in [("ana", [1.0, 0.0]), ("ben", [0.0, 1.0]), ("dan", [0.8, 0.6])]:
            assert d.get_vector(f"pairs/{key}", "emb") == pytest.approx(v), key
    on_every_road(tmp_path, make, check)


# RENAME COLUMN of a column that a MATCH view reads through a node without a label: whether
# that node is one of the table's documents is the data's to say, so the text cannot follow
# the rename; refused, naming the view. A label of another table, or an edge's member, is no
# reason.
@pytest.mark.parametrize("query, refused", [
    ("SELECT a._key AS id, b.name AS friend FROM MATCH (a:people)-[:knows]->(b)", "b.name"),
    ("SELECT a._key AS id FROM MATCH (a:people)-[:knows]->(b {name: 'Ben'})", "b.name"),
    ("SELECT c._key AS id, c.name AS n FROM MATCH (a:people)-[:knows]->(b) WITH b "
     "MATCH (b)-[:knows]->(c)", "c.name"),
    ("SELECT a._key AS id, b.name AS friend FROM MATCH (a:people)-[:knows]->(b:people)", None),
    ("SELECT a._key AS id, k.name AS k FROM MATCH (a:people)-[k:knows]->(b:people)", None),
])
def test_a_column_rename_a_match_view_cannot_follow_is_refused(tmp_path, query, refused):
    def make(d):
        knows(d)
        d.execute(f"CREATE MATERIALIZED VIEW pairs AS {query}")
        make.rows = view_rows(d, "pairs")
        if refused is None:
            assert d.execute("ALTER TABLE people RENAME COLUMN name TO nm") == 3

    def check(d):
        if refused is not None:
            size = logged(tmp_path)
            with pytest.raises(OSError, match=re.escape(
                    f"cannot rename column 'name' of 'people': materialized view 'pairs' "
                    f"reads {refused} of a node without a label")):
                d.execute("ALTER TABLE people RENAME COLUMN name TO nm")
            assert logged(tmp_path) == size
            assert "name" in d.schema_ddl("people")
        d.execute("REFRESH VIEW pairs")
        assert view_rows(d, "pairs") == make.rows
    on_every_road(tmp_path, make, check)


# The same column renamed in a table the view's walk never reaches: the view reads other
# documents' column alone, so the rename goes ahead and the view stays as it is. A table an
# edge of the walk's type reaches is refused, however few of its documents the edge meets.
def test_a_column_rename_is_refused_only_where_the_views_walk_reaches(tmp_path):
    query = "SELECT b._key AS id, b.name AS n FROM MATCH (a:people)-[:knows]->(b)"

    def load(d):
        knows(d)
        for table in ("pets", "toys"):
            d.execute(f"CREATE TABLE {table} (name TEXT)")
            d.execute(f"INSERT INTO {table} (_key, name) VALUES ('x', 'X')")
        # A `knows` edge out of a table the walk does not start from, and an edge of another
        # type, reach no further.
        d.execute("INSERT ('toys/x')-[:knows]->('pets/x'), ('people/ana')-[:owns]->('pets/x')")
        d.execute(f"CREATE MATERIALIZED VIEW pairs AS {query}")

    def change(d):
        assert d.execute("ALTER TABLE pets RENAME COLUMN name TO title") == 1
        d.execute("INSERT ('people/cy')-[:knows]->('toys/x')")

    def check(d, road):
        assert "title" in d.schema_ddl("pets"), road
        for table in ("people", "toys"):
            with pytest.raises(OSError, match=re.escape(
                    f"cannot rename column 'name' of '{table}': materialized view 'pairs' "
                    f"reads b.name of a node without a label, which may be a '{table}'")):
                d.execute(f"ALTER TABLE {table} RENAME COLUMN name TO nm")
        assert d.execute("REFRESH VIEW pairs") == 3
        assert view_rows(d, "pairs") == {"pairs/ben": {"id": "ben", "n": "Ben"},
                                         "pairs/cy": {"id": "cy", "n": "Cy"},
                                         "pairs/x": {"id": "x", "n": "X"}}, road

    roads.on_every_road(tmp_path, load, change, check)
