"""Edges linked with a "_key": one edge per (source, type, key), whatever was removed and
whether or not the database was reopened in between."""
import json

import pytest

from quorvel import DB


def edges(db, key):
    return sorted((h.from_slug, h.to_slug, h.edge_type, json.loads(h.meta_json or "null"))
                  for h in db.edges_from(key))


def remove_source(db):
    db.remove("a/1")


def unlink_keyed(db):
    db.unlink("a/1", "b/1", "t")


def unlink_where_keyed(db):
    assert db.unlink_where("a/1", "b/1", "t", '{"_key": "k"}') == 1


# (name, how the first keyed edge goes away, whether "a/1" is put again afterwards)
REMOVALS = [
    ("remove source", remove_source, True),
    ("remove target", lambda db: db.remove("b/1"), False),
    ("unlink", unlink_keyed, False),
    ("unlink_where", unlink_where_keyed, False),
]


@pytest.mark.parametrize("restart", ["none", "reopen", "compact"])
@pytest.mark.parametrize("name,removal,reput", REMOVALS, ids=[r[0] for r in REMOVALS])
def test_keyed_link_after_its_edge_was_removed_creates_the_edge(tmp_path, name, removal,
                                                                 reput, restart):
    path = str(tmp_path / "db")
    db = DB(path)
    for slug in ("a/1", "b/1", "b/2"):
        db.put(slug, "{}")
    db.link_meta("a/1", "b/1", "t", '{"_key": "k"}')
    removal(db)
    if reput:
        db.put("a/1", "{}")
    if restart != "none":
        if restart == "compact":
            db.compact()
        db.close()
        db = DB(path)
    db.link_meta("a/1", "b/2", "t", '{"_key": "k", "w": 2}')
    want = [("a/1", "b/2", "t", {"_key": "k", "w": 2})]
    assert edges(db, "a/1") == want
    assert db.edge_count() == 1
    db.close()
    # Replay of the log (and of the log after a checkpoint) gives the same graph.
    with DB(path) as again:
        assert edges(again, "a/1") == want
    with DB(path) as again:
        again.compact()
    with DB(path) as again:
        assert edges(again, "a/1") == want


def test_keyed_edge_of_a_surviving_source_still_updates_in_place():
    # Removing c/1 drops its own keyed edge (into a/1) only.
    db = DB()
    for slug in ("a/1", "b/1", "c/1"):
        db.put(slug, "{}")
    db.link_meta("a/1", "b/1", "t", '{"_key": "k", "w": 1}')
    db.link_meta("c/1", "a/1", "t", '{"_key": "k", "w": 5}')
    db.remove("c/1")
    db.link_meta("a/1", "b/2", "t", '{"_key": "k", "w": 3}')
    assert edges(db, "a/1") == [("a/1", "b/1", "t", {"_key": "k", "w": 3})]


def keyed_pair(path):
    db = DB(path)
    for slug in ("a/1", "b/1", "b/2", "b/3"):
        db.put(slug, "{}")
    db.link_meta("a/1", "b/1", "t", '{"_key": "k1", "w": 1}')
    db.link_meta("a/1", "b/2", "t", '{"_key": "k2", "w": 2}')
    return db


def restarted(db, path, restart):
    if restart == "none":
        return db
    if restart == "compact":
        db.compact()
    db.close()
    return DB(path)


# (sets of the update of the a/1 -> b/1 edge, its metadata afterwards, the key that now finds
# it or None, and whether "k1" then finds nothing)
REKEYS = [
    ("new string key", '{"_key": "n"}', {"_key": "n", "w": 1}, "n"),
    # "k2" belongs to the a/1 -> b/2 edge: the updated edge keeps its own key.
    ("key of another edge", '{"_key": "k2", "w": 7}', {"_key": "k1", "w": 7}, "k1"),
    ("numeric key", '{"_key": 5}', {"_key": 5, "w": 1}, None),
    ("same key", '{"_key": "k1", "w": 3}', {"_key": "k1", "w": 3}, "k1"),
]


@pytest.mark.parametrize("restart", ["none", "reopen", "compact"])
@pytest.mark.parametrize("name,sets,meta,finder", REKEYS, ids=[r[0] for r in REKEYS])
def test_update_of_key_moves_the_edge_to_its_new_key(tmp_path, name, sets, meta, finder, restart):
    path = str(tmp_path / "db")
    db = keyed_pair(path)
    assert db.update_edge("a/1", "b/1", "t", "{}", sets) == 1
    db = restarted(db, path, restart)
    want = [("a/1", "b/1", "t", meta), ("a/1", "b/2", "t", {"_key": "k2", "w": 2})]
    assert edges(db, "a/1") == want
    if finder is not None:
        db.link_meta("a/1", "b/3", "t", json.dumps({"_key": finder, "x": 1}))
        want[0] = ("a/1", "b/1", "t", {"_key": finder, "x": 1})
    if finder != "k1":
        # The old key no longer names the edge: it makes a new one.
        db.link_meta("a/1", "b/3", "t", '{"_key": "k1"}')
        want.append(("a/1", "b/3", "t", {"_key": "k1"}))
    # "k2" still finds its own edge.
    db.link_meta("a/1", "b/3", "t", '{"_key": "k2", "w": 9}')
    want[1] = ("a/1", "b/2", "t", {"_key": "k2", "w": 9})
    assert edges(db, "a/1") == sorted(want)
    db.close()
    with DB(path) as again:
        assert edges(again, "a/1") == sorted(want)


def test_update_giving_parallel_edges_one_key_keys_only_the_first():
    db = DB()
    for slug in ("a/1", "b/1", "b/2"):
        db.put(slug, "{}")
    db.link_meta("a/1", "b/1", "t", '{"w": 1}')
    db.link_meta("a/1", "b/1", "t", '{"w": 2}')
    assert db.update_edge("a/1", "b/1", "t", "{}", '{"_key": "k"}') == 2
    db.link_meta("a/1", "b/2", "t", '{"_key": "k", "w": 5}')
    metas = sorted((json.loads(h.meta_json) for h in db.edges_from("a/1")),
                   key=lambda m: m["w"])
    assert [h.to_slug for h in db.edges_from("a/1")] == ["b/1", "b/1"]
    assert metas == [{"w": 2}, {"_key": "k", "w": 5}]
