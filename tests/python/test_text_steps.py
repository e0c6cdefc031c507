"""LIKE and ILIKE through SQL: containment of the pattern's pieces in order, LIMIT after the
match, and the text scores that need an index selecting nothing without one."""
import json

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    texts = {"a": "Joanne", "b": "ANNA", "c": "hanna and anna", "d": 5, "e": "5", "f": "ab%cd"}
    for key, name in texts.items():
        d.put(f"c/{key}", json.dumps({"_collection": "c", "_key": key, "name": name}))
    d.put("o/x", json.dumps({"_collection": "o", "_key": "x", "name": "anna"}))
    yield d
    d.close()


def keys(hits):
    return sorted(json.loads(h.payload)["_key"] for h in hits)


@pytest.mark.parametrize("where, want", [
    ("name LIKE '%ann%'", ["a", "c"]),
    ("name ILIKE '%ann%'", ["a", "b", "c"]),
    ("name LIKE 'anne'", ["a"]),          # a piece matches anywhere in the text
    ("name LIKE 'han%anna'", ["c"]),      # pieces in order
    ("name LIKE 'anna%han'", []),
    ("name LIKE '5'", ["e"]),             # a number never matches
    ("name LIKE '%zzz%'", []),
])
def test_like_and_ilike(db, where, want):
    assert keys(db.query(f"SELECT * FROM c WHERE {where}")) == want


def test_limit_counts_matches(db):
    hits = db.query("SELECT * FROM c WHERE name ILIKE '%ann%' LIMIT 2")
    assert len(hits) == 2
    assert set(keys(hits)) <= {"a", "b", "c"}


def test_text_scores_need_an_index(db):
    assert db.query("SELECT * FROM c WHERE BM25(name, 'anna') > 0") == []
    assert db.query("SELECT * FROM c WHERE SEARCH('anna')") == []
