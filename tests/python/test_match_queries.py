"""Graph selects answered through `query`: projection, WHERE on every kind of variable,
hop shapes, ORDER BY / LIMIT / DISTINCT, UNION arms and joins with a MATCH item."""
import json

import pytest

from quorvel import DB

from match_graph import link_knows_cycle, put, rows


@pytest.fixture
def db():
    # ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali,
    # ali -knows{since:2020}-> cem, bea -likes-> city/rome.
    d = DB()
    for key, name, age in [("ali", "Ali", 30), ("bea", "Bea", 25), ("cem", "Cem", 41),
                           ("dan", "Dan", None)]:
        fields = {"name": name} if age is None else {"name": name, "age": age}
        put(d, "people", key, **fields)
    put(d, "city", "rome", name="Rome")
    link_knows_cycle(d)
    d.link("people/bea", "city/rome", "likes")
    yield d
    d.close()


def test_first_query(db):
    assert rows(db, "SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b:people) "
                    "WHERE a._key = 'ali' ORDER BY b.name LIMIT 10") == [
        {"a.name": "Ali", "b.name": "Bea"}, {"a.name": "Ali", "b.name": "Cem"}]


@pytest.mark.parametrize("sql, want", [
    # WHERE on the target, on an edge's metadata, on the start, and on a variable-length end.
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > 26 ORDER BY k",
     ["ali", "cem", "cem"]),
    ("SELECT a._key AS a, b._key AS b FROM MATCH (a:people)-[e:knows]->(b) "
     "WHERE e.since >= 2020 ORDER BY e.since DESC", [("cem", "dan"), ("ali", "cem")]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[e:knows]->(b) WHERE a.age < 35 AND "
     "e.since = 2019", ["bea"]),
    ("SELECT DISTINCT b._key AS k FROM MATCH (a:people)-[:knows*1..3]->(b) "
     "WHERE a._key = 'ali' AND b.age < 40 ORDER BY k", ["ali", "bea"]),
    # Labels, backward, undirected and exact-length hops.
    ("SELECT b._key AS k FROM MATCH (a:people)-->(b:city)", ["rome"]),
    ("SELECT b._key AS k FROM MATCH (a:people)<-[:knows]-(b) WHERE a._key = 'cem' ORDER BY k",
     ["ali", "bea"]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]-(b) WHERE a._key = 'dan' ORDER BY k",
     ["ali", "cem"]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows*2..2]->(b) WHERE a._key = 'ali' "
     "ORDER BY k", ["cem", "dan"]),
    # The key lookup of a labelled target, and an unlabelled target's key as a member.
    ("SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b._key = 'cem' "
     "ORDER BY k", ["ali", "bea"]),
    ("SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE b._key = 'cem' LIMIT 1",
     ["ali"]),
    # ORDER BY a field not selected, LIMIT after the sort, LIMIT 0, no such start.
    ("SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b) ORDER BY a.age DESC LIMIT 2",
     ["cem", "ali"]),
    ("SELECT a._key AS k FROM MATCH (a:people)-->(b) LIMIT 0", []),
    ("SELECT b._key AS k FROM MATCH (people/zed)-->(b)", []),
    # A variable named twice binds one node: the walks that close a cycle.
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(a) "
     "ORDER BY k", ["ali", "cem", "dan"]),
    ("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c)-[:knows]->(d)"
     "-[:knows]->(a) LIMIT 1", ["bea"]),
    ("SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(a)", []),
    # DISTINCT before LIMIT; a pattern without hops.
    ("SELECT DISTINCT a._key AS k FROM MATCH (a:people)-[:knows]->(b) LIMIT 3",
     ["ali", "bea", "cem"]),
    ("SELECT a._key AS k FROM MATCH (a:people) WHERE a.age >= 30", ["ali", "cem"]),
])
def test_row_selects(db, sql, want):
    got = rows(db, sql)
    flat = [tuple(r.values()) if len(r) > 1 else r["k"] for r in got]
    assert flat == want
    assert all(not k.startswith("__") for r in got for k in r)


def test_bare_variables_are_whole_values(db):
    got = rows(db, "SELECT b, e FROM MATCH (a:people)-[e:knows]->(b) WHERE e.since = 2019")
    assert len(got) == 1 and got[0]["e"] == {"since": 2019}
    assert got[0]["b"]["_id"] == "people/bea" and got[0]["b"]["age"] == 25


def test_mixed_sort_keys(db):
    put(db, "people", "eve", name="Eve", age="old")
    sql = "SELECT a._key AS k FROM MATCH (a:people) ORDER BY a.age"
    # The one order of values: null (a missing age reads as null), numbers, strings.
    assert [r["k"] for r in rows(db, sql)] == ["dan", "bea", "ali", "cem", "eve"]
    assert [r["k"] for r in rows(db, sql + " DESC")] == ["eve", "cem", "ali", "bea", "dan"]


def test_union_arms_are_deduplicated(db):
    got = rows(db, "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) WHERE a._key = 'ali' "
                   "UNION SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b) "
                   "WHERE a._key = 'bea'")
    assert got == [{"k": "bea"}, {"k": "cem"}]


def test_join_with_a_match_item(db):
    got = rows(db, "SELECT a._key AS a, b._key AS b, t.name AS t FROM "
                   "MATCH (a:people)-[e:knows]->(b), city AS t WHERE e.since = 2021")
    assert got == [{"a": "cem", "b": "dan", "t": "Rome"}]


@pytest.mark.parametrize("pattern, keys", [
    ("(a:people)-[:knows]->(b)-[:knows]->(c)", "'dan', 'ali', 'zed', 'ali', 7, null"),
    ("(a:people)-[:knows]-(b)", "'cem', 'bea'"),
    ("(a)-->(b)", "'people/bea', 'people/ali', 'ali'"),
    ("(a:people)-[:knows]->(b)", "'zed'"),
])
def test_start_key_list_is_the_listed_starts_in_order(db, pattern, keys):
    # One select over the listed start keys answers what one select per key does, the keys
    # taken in list order, each once; a key naming no node (or not a string) adds nothing.
    label = pattern.startswith("(a:people)")
    listed = []
    for k in (k.strip() for k in keys.split(",")):
        if k.startswith("'") and k not in listed:
            listed.append(k)
    for items, tail in [("a._key AS a, b._key AS b", ""), ("COUNT(*) AS n", ""),
                        ("a._key AS a, COUNT(*) AS n", " GROUP BY a._key")]:
        want = []
        for k in listed:
            want += rows(db, f"SELECT {items} FROM MATCH {pattern} WHERE a._key = {k}{tail}")
        got = rows(db, f"SELECT {items} FROM MATCH {pattern} WHERE a._key IN ({keys}){tail}")
        if items == "COUNT(*) AS n":
            want = [{"n": sum(r["n"] for r in want)}]
        assert got == want, (items, label)
    # A later key condition replaces the list, as one key condition replaces another.
    assert rows(db, f"SELECT a._key AS a FROM MATCH {pattern} WHERE a._key IN ({keys}) "
                    "AND a._key = 'nobody'") == []


def test_key_list_reads_parameters_and_only_the_start_key(db):
    sql = ("SELECT a._key AS a, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) "
           "WHERE a._key IN ($1, $2) GROUP BY a._key")
    assert [json.loads(h.payload) for h in db.query(sql, ["cem", "ali"])] == [
        {"a": "cem", "n": 1}, {"a": "ali", "n": 2}]
    with pytest.raises(OSError, match="comparison operator"):
        db.query("SELECT b._key FROM MATCH (a:people)-[:knows]->(b) WHERE b._key IN ('ali')")


@pytest.mark.parametrize("road", ["memory", "paged"])
def test_a_key_lookup_finds_the_collections_members_under_any_slug(tmp_path, road):
    # "users/zed" is filed under another collection's slug: it is a member of teams. A key
    # lookup answers as the expansion over the collection's members does.
    path = str(tmp_path / "db")
    d = DB(path)
    for slug, coll in [("users/zed", "teams"), ("teams/zed", "teams"), ("teams/red", "teams"),
                       ("users/amy", "users"), ("users/bo", "teams")]:
        d.put(slug, json.dumps({"_collection": coll, "slug": slug}))
    for a, b in [("users/amy", "users/zed"), ("users/amy", "teams/red"), ("users/amy", "users/bo")]:
        d.link(a, b, "in")
    if road == "paged":
        d.compact()
        d.close()
        d = DB.open_paged(path)

    def slugs(sql):
        return [r["s"] for r in rows(d, sql)]

    try:
        for coll, key in [("teams", "zed"), ("users", "zed"), ("teams", "bo"), ("users", "bo"),
                          ("users", "amy"), ("teams", "amy"), ("teams", "nobody")]:
            full = slugs(f"SELECT a.slug AS s FROM MATCH (a:{coll})")
            want = [s for s in full if s.split("/")[1] == key]
            for where in [f"WHERE a._key = '{key}'", f"WHERE a._key IN ('{key}')"]:
                assert slugs(f"SELECT a.slug AS s FROM MATCH (a:{coll}) {where}") == want, where
            assert slugs(f"SELECT a.slug AS s FROM MATCH (a:{coll} {{_key: '{key}'}})") == want
            # A WITH stage's start and a hop's target look up the same way.
            assert slugs(f"SELECT a.slug AS s FROM MATCH (x:users) WITH x "
                         f"MATCH (a:{coll} WHERE _key = '{key}')") == want
            targets = slugs(f"SELECT b.slug AS s FROM MATCH (a:users)-[:in]->(b:{coll})")
            assert slugs(f"SELECT b.slug AS s FROM MATCH (a:users)-[:in]->(b:{coll}) "
                         f"WHERE b._key = '{key}'") == [s for s in targets if s.endswith("/" + key)]
        assert slugs("SELECT a.slug AS s FROM MATCH (a:teams) WHERE a._key IN ('red', 'zed')") == \
            ["teams/red"] + [s for s in slugs("SELECT a.slug AS s FROM MATCH (a:teams)")
                             if s.endswith("/zed")]
    finally:
        d.close()
