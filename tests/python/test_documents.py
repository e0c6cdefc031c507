"""Storing, reading and removing documents, batches, and the listings."""
import json
import time

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def doc(db, key):
    text = db.get(key)
    return None if text is None else json.loads(text)


def test_put_adds_system_keys_to_the_callers_text(db):
    before = int(time.time() * 1000)
    db.put("students/ali", '{"_collection":"students", "name" : "Ali", "n": 1.50}')
    after = int(time.time() * 1000)
    text = db.get("students/ali")
    head = '{"_collection":"students", "name" : "Ali", "n": 1.50,"_updated_unix":'
    assert text.startswith(head)
    stamp = doc(db, "students/ali")["_updated_unix"]
    assert before <= stamp <= after
    assert text == (
        head + f'{stamp},"_created_unix":{stamp},"_id":"students/ali","_key":"ali"}}'
    )
    db.put("plain", "{}")
    assert doc(db, "plain")["_key"] == "plain"
    assert doc(db, "plain")["_id"] == "plain"


def test_caller_keys_are_kept_and_slug_is_escaped(db):
    db.put('a/b"c\\d', '{"_id":1,"_key":[2],"_created_unix":"then"}')
    d = doc(db, 'a/b"c\\d')
    assert (d["_id"], d["_key"], d["_created_unix"]) == (1, [2], "then")
    db.put('a/b"c\\d', "{}")
    d = doc(db, 'a/b"c\\d')
    # The stored "_created_unix" was no integer: the new put takes its own clock.
    assert d["_created_unix"] == d["_updated_unix"]
    assert (d["_id"], d["_key"]) == ('a/b"c\\d', 'b"c\\d')


# A new document's "_id" and "_key" are written as JSON strings whatever its slug holds: a
# quote, a backslash or a control byte in a short slug, in the first eight bytes, in the last
# few of a longer one; bytes that need no escape (a non-ASCII letter, DEL) stay as they are.
NEW_SLUGS = [
    "c/k", 'q"', "c/\\", "c/\x01", "\x1f/k", "col/abcdefg\t", 'collection/key-of-"-it',
    "collection/abcdefgh\\", "ünï/cödé", "c/\x7f", "nokey", "c/", "c/d/e",
]


@pytest.mark.parametrize("many", [False, True])
def test_new_documents_carry_their_escaped_slug(db, many):
    pairs = [(slug, '{"v":1}') for slug in NEW_SLUGS]
    if many:
        db.put_many(pairs)
    else:
        for slug, text in pairs:
            db.put(slug, text)
    for slug in NEW_SLUGS:
        d = doc(db, slug)
        assert (d["v"], d["_id"], d["_key"]) == (1, slug, slug.split("/", 1)[-1])


def test_created_survives_re_puts(db):
    db.put("k", '{"v":1}')
    first = doc(db, "k")
    time.sleep(0.003)
    db.put("k", '{"v":2}')
    second = doc(db, "k")
    assert second["v"] == 2
    assert second["_created_unix"] == first["_created_unix"]
    assert second["_updated_unix"] > first["_updated_unix"]


@pytest.mark.parametrize(
    "text, stored_tail",
    [
        # A nested "_key" and an "_id" inside a string are not top-level members.
        ('{"n":{"_key":"inner"}}', '"_id":"c/k","_key":"k"}'),
        ('{"t":"\\"_id\\":5"}', '"_id":"c/k","_key":"k"}'),
        ('{"t":"}"}', '"_id":"c/k","_key":"k"}'),
        ('{"_updated_unix": "old" , "x":[{"_updated_unix":1}]}', '"_id":"c/k","_key":"k"}'),
    ],
)
def test_system_keys_only_touch_top_level_members(db, text, stored_tail):
    db.put("c/k", text)
    stored = db.get("c/k")
    assert stored.endswith(stored_tail)
    d = json.loads(stored)  # still valid JSON
    original = json.loads(text)
    for name, value in original.items():
        if name != "_updated_unix":
            assert d[name] == value
    assert isinstance(d["_updated_unix"], int)
    # Replaced when the caller had it at the top level, added otherwise.
    added = 0 if "_updated_unix" in original else 1
    assert stored.count('"_updated_unix"') == text.count('"_updated_unix"') + added


def test_replaced_top_level_value_keeps_the_rest_byte_for_byte(db):
    db.put("c/k", '{ "_updated_unix" : "old" , "x" : [ {"_updated_unix":1} ] }')
    stored = db.get("c/k")
    stamp = doc(db, "c/k")["_updated_unix"]
    assert stored.startswith(f'{{ "_updated_unix" : {stamp} , "x" : [ {{"_updated_unix":1}} ] ,')


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1, 2]", "payload must be a JSON object"),
        ('"x"', "payload must be a JSON object"),
        ("null", "payload must be a JSON object"),
        ('{"a":1', "EOF while parsing an object at line 1 column 6"),
        ('{"a":1}x', "trailing characters at line 1 column 8"),
    ],
)
def test_refused_documents_change_nothing(db, text, message):
    db.put("c/a", '{"_collection":"c"}')
    before = db.get("c/a")
    with pytest.raises(OSError) as e:
        db.put("c/a", text)
    assert type(e.value) is OSError
    assert e.value.args == (message,)
    assert e.value.errno is None
    assert db.get("c/a") == before
    assert db.node_count() == 1


def test_collection_moves_and_removal(db):
    db.put("x/1", '{"_collection":"a"}')
    db.put("x/2", '{"_collection":"a"}')
    db.put("x/1", '{"_collection":"b"}')
    assert doc(db, "x/1")["_collection"] == "b"
    assert db.remove("x/1") is None
    assert db.get("x/1") is None
    assert not db.contains("x/1")
    assert sorted(db.all_slugs()) == ["x/2"]
    assert db.node_count() == 1
    assert db.remove("never-stored") is None
    assert db.node_count() == 1
    # The freed slug starts over.
    db.put("x/1", "{}")
    assert doc(db, "x/1")["_created_unix"] == doc(db, "x/1")["_updated_unix"]


def test_contains_all_slugs_node_count(db):
    assert db.all_slugs() == []
    assert db.node_count() == 0
    keys = [f"c/{i}" for i in range(50)] + ["é/ü", "plain"]
    for k in keys:
        db.put(k, "{}")
    db.put("c/3", '{"again":true}')
    assert sorted(db.all_slugs()) == sorted(keys)
    assert db.node_count() == len(keys)
    assert db.contains("é/ü") is True
    assert db.contains("c/50") is False
    assert db.get("c/50") is None
    assert db.trim_memory() is None
    assert db.node_count() == len(keys)


def test_put_many_shares_one_clock(db):
    pairs = [(f"p/{i}", json.dumps({"i": i})) for i in range(200)]
    assert db.put_many(pairs) == 200
    docs = [doc(db, k) for k, _ in pairs]
    assert [d["i"] for d in docs] == list(range(200))
    stamps = {(d["_created_unix"], d["_updated_unix"]) for d in docs}
    assert len(stamps) == 1
    created, updated = stamps.pop()
    assert created == updated
    assert db.put_many([]) == 0
    assert db.put_many((("t/1", "{}"),)) == 1  # any sequence: a tuple of tuples too


def test_put_many_stops_at_the_first_error(db):
    pairs = [("a", "{}"), ("b", "{}"), ("c", "{oops"), ("d", "{}")]
    with pytest.raises(OSError, match=r"^key must be a string at line 1 column 2$"):
        db.put_many(pairs)
    assert [db.contains(k) for k in "abcd"] == [True, True, False, False]
    # The batch ended: a later single put takes its own clock again.
    time.sleep(0.003)
    db.put("e", "{}")
    assert doc(db, "e")["_updated_unix"] > doc(db, "a")["_updated_unix"]


def test_bulk_scope(db):
    assert db.begin_bulk() is None
    assert db.begin_bulk() is None
    for i in range(100):
        db.put(f"b/{i}", "{}")
    db.put_many([("m", "{}")])
    assert db.end_bulk() is None
    assert db.end_bulk() is None  # without begin_bulk: only sync and hook
    assert db.node_count() == 101


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda d: d.put("k"), TypeError,
         "DB.put() missing 1 required positional argument: 'json'"),
        (lambda d: d.get("a", "b"), TypeError,
         "DB.get() takes 1 positional arguments but 2 were given"),
        (lambda d: d.get(k="a"), TypeError, "DB.get() got an unexpected keyword argument 'k'"),
        (lambda d: d.get("a", key="a"), TypeError,
         "DB.get() got multiple values for argument 'key'"),
        (lambda d: d.put(5, "{}"), TypeError,
         "argument 'key': 'int' object cannot be converted to 'str'"),
        (lambda d: d.put("k", b"{}"), TypeError,
         "argument 'json': 'bytes' object cannot be converted to 'str'"),
        (lambda d: d.remove(None), TypeError,
         "argument 'key': 'NoneType' object cannot be converted to 'str'"),
        (lambda d: d.contains(1.5), TypeError,
         "argument 'key': 'float' object cannot be converted to 'str'"),
        (lambda d: d.put_many("ab"), TypeError,
         "argument 'pairs': a str cannot be taken as a list"),
        (lambda d: d.put_many(5), TypeError,
         "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
        (lambda d: d.put_many([("a", "{}"), ["b", "{}"]]), TypeError,
         "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        (lambda d: d.put_many([("a", 1)]), TypeError,
         "argument 'pairs': 'int' object cannot be converted to 'str'"),
        (lambda d: d.put_many([("a",)]), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        (lambda d: d.put_many((x for x in [("a", "{}")])), TypeError,
         "argument 'pairs': 'generator' object cannot be converted to 'Sequence'"),
        (lambda d: d.node_count(1), TypeError,
         "DB.node_count() takes no arguments (1 given)"),
    ],
)
def test_argument_errors(db, call, exc, message):
    with pytest.raises(exc) as e:
        call(db)
    assert type(e.value) is exc
    assert str(e.value) == message
    assert db.node_count() == 0


def test_lone_surrogate_key_raises_unicode_error_unprefixed(db):
    with pytest.raises(UnicodeEncodeError):
        db.put("\udc80", "{}")


def test_put_many_converts_everything_before_storing(db):
    with pytest.raises(TypeError):
        db.put_many([("a", "{}"), ("b", None)])
    assert db.node_count() == 0


def test_iteration_error_passes_through_unprefixed(db):
    class Bad:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise TypeError("broken sequence")

    with pytest.raises(TypeError) as e:
        db.put_many(Bad())
    assert str(e.value) == "broken sequence"


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.put("k", "{}"),
        lambda d: d.get("k"),
        lambda d: d.remove("k"),
        lambda d: d.contains("k"),
        lambda d: d.put_many([]),
        lambda d: d.begin_bulk(),
        lambda d: d.end_bulk(),
        lambda d: d.all_slugs(),
        lambda d: d.node_count(),
        lambda d: d.trim_memory(),
    ],
)
def test_closed_db_raises(call):
    d = DB()
    d.close()
    with pytest.raises(OSError) as e:
        call(d)
    assert type(e.value) is OSError
    assert e.value.args == ("DB is closed",)


def test_argument_error_wins_over_closed():
    d = DB()
    d.close()
    with pytest.raises(TypeError, match="argument 'key'"):
        d.get(42)
    with pytest.raises(ValueError):
        d.put_many([("a",)])


def test_reentry_from_a_sequence_is_refused(db):
    class Sneaky:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                db.get("x")
            raise IndexError

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        db.put_many(Sneaky())


def test_docstrings_and_signatures():
    import inspect

    assert DB.put.__text_signature__ == "($self, key, json)"
    assert str(inspect.signature(DB().put_many)) == "(pairs)"
    assert DB.node_count.__text_signature__ == "($self)"
    assert DB.get.__doc__ == "Retrieve a node's raw JSON string, or ``None``."
    assert DB.put_many.__doc__ == (
        "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
        "One disk sync for the whole batch \u2014 the fast path for bulk loads."
    )
