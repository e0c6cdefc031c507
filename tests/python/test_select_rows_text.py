"""SELECT * hands each document out as compact JSON text written from its stored bytes:
the same text as the document read into a value and written again (keys in byte order, the
last of a repeated key, the writer's escapes and number forms), for texts as callers wrote
them and for the binary form a checkpoint stores."""
import re

import pytest

from quorvel import DB

# (stored text, the text a query hands out)
DOCS = [
    ('{ "b" : 1 , "a" : [ 1 , 2.50 ] }', '{"a":[1,2.5],"b":1}'),
    ('{"k":1,"z":2,"k":3}', '{"k":3,"z":2}'),
    ('{"\\u0061":1,"a":2,"n":{"d":-0,"c":1E2}}', '{"a":2,"n":{"c":100.0,"d":-0.0}}'),
    ('{"s":"\\u00e9\\/\\ud83d\\ude00\\u001F\\t\\"","t":"\u00e9\U0001F600\u007f"}',
     '{"s":"\u00e9/\U0001F600\\u001f\\t\\"","t":"\u00e9\U0001F600\u007f"}'),
    ('{"big":18446744073709551615,"wider":18446744073709551616,"neg":-9223372036854775808,'
     '"f":1.7976931348623157e308,"tiny":5e-324,"m":0.000001}',
     '{"big":18446744073709551615,"f":1.7976931348623157e+308,"m":1e-6,'
     '"neg":-9223372036854775808,"tiny":5e-324,"wider":1.8446744073709552e+19}'),
    ('{"\u00e9":1,"Z":[],"_":{},"":null}', '{"":null,"Z":[],"_":{},"\u00e9":1}'),
]


def rows(db, sql):
    return {h.slug: h.payload for h in db.query(sql)}


SYSTEM_MEMBER = re.compile(r'"_(?:id|key|collection|created_unix|updated_unix)":(?:"[^"]*"|\d+),?')


def check(db, expected):
    got = rows(db, "SELECT * FROM c")
    # DISTINCT reads each document into a value and writes it: the road the text road replaces.
    assert got == rows(db, "SELECT DISTINCT * FROM c")
    assert set(got) == set(expected)
    for slug, want in expected.items():
        # The system keys stand among the others in byte order; without them, exactly `want`.
        assert SYSTEM_MEMBER.sub("", got[slug]).replace(",}", "}") == want, slug


def test_select_star_text_in_memory_and_after_a_checkpoint(tmp_path):
    expected = {}
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i, (stored, want) in enumerate(DOCS):
            slug = "c/%d" % i
            db.put(slug, stored[:-1] + ',"_collection":"c"}')
            expected[slug] = want
        check(db, expected)
        db.compact()
        check(db, expected)
    with DB(path) as db:
        check(db, expected)
    mem = DB()
    for i, (stored, _) in enumerate(DOCS):
        mem.put("c/%d" % i, stored[:-1] + ',"_collection":"c"}')
    check(mem, expected)


def test_selected_members_text_as_the_value_road_writes_it(tmp_path):
    # A Select of plain members writes each value from its stored text; an alias takes the
    # road that reads the members into values and writes the row: both give the same text,
    # for texts as callers wrote them and for the binary form a checkpoint stores.
    members = ["a", "b", "k", "z", "n", "s", "t", "big", "wider", "neg", "f", "tiny", "m",
               "Z", "_", "absent"]
    plain = "SELECT %s FROM c" % ", ".join(members)
    aliased = "SELECT %s FROM c" % ", ".join("%s AS %s" % (m, m) for m in members)
    repeated = ("SELECT a, k, a FROM c ORDER BY _key DESC LIMIT 4",
                "SELECT a AS a, k AS k, a AS a FROM c ORDER BY _key DESC LIMIT 4")

    def check(db):
        got = db.query(plain)
        assert [(h.slug, h.payload) for h in got] == \
            [(h.slug, h.payload) for h in db.query(aliased)]
        assert got[0].payload == '{"a":[1,2.5],"b":1}'
        # A member named twice would land twice under one key: both roads refuse it.
        for sql in repeated:
            with pytest.raises(OSError, match='two output columns have the key "a"'):
                db.query(sql)

    path = str(tmp_path / "db")
    with DB(path) as db:
        for i, (stored, _) in enumerate(DOCS):
            db.put("c/%d" % i, stored[:-1] + ',"_collection":"c"}')
        check(db)
        db.compact()
        check(db)


def test_one_system_member_read_from_the_texts_end(tmp_path):
    # A Select of one member reads it back from the text's end when it is the last member,
    # as a system member appended at the put usually is; what only looks so from the end (an
    # escaped key, a member inside a string or a nested object, an escaped quote, white
    # space, a repeated key) gives what the value road gives.
    bodies = ['"_key":"a","_key":"b"', '"x":"\\"_key\\":\\"z"', '"_k\\u0065y":"esc"',
              '"n":{"_key":"in"}', '"_key":"a\\"b"', '"_key":7', '"_key":"\u00e9\\/"',
              '"_key" : "sp" ', '"_id":"u","_id":"v"', '"x\\"_id":"q"', '"t":"\\\\"']
    queries = [("SELECT %s FROM c" % m, "SELECT %s AS %s FROM c" % (m, m))
               for m in ("_key", "_id", "t")]
    with DB(str(tmp_path / "db")) as db:
        for i, body in enumerate(bodies):
            db.put("c/%d" % i, '{"_collection":"c",%s}' % body)
        for _ in range(2):
            for plain, aliased in queries:
                got = [(h.slug, h.payload) for h in db.query(plain)]
                assert got == [(h.slug, h.payload) for h in db.query(aliased)], plain
                assert len(got) == len(bodies)
            assert [h.payload for h in db.query(queries[0][0])][:2] == \
                ['{"_key":"b"}', '{"_key":"1"}']
            db.compact()
