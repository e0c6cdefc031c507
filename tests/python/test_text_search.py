"""bm25_search as a caller sees it without an index declared (CREATE INDEX comes with the
statement layer; the ranking itself is tested in the C++ suites)."""

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    d.put("notes/a", '{"_collection": "notes", "body": "apple banana"}')
    yield d
    d.close()


def test_field_without_index_and_zero_top_k_give_empty_lists(db):
    assert db.bm25_search("body", "apple", 10) == []
    assert db.bm25_search("body", "apple", 0) == []
    assert db.bm25_search(field="body", query="apple", top_k=3) == []


@pytest.mark.parametrize(
    "top_k, error, text",
    [
        (1.5, TypeError, "argument 'top_k': 'float' object cannot be interpreted as an integer"),
        ("3", TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
        (None, TypeError, "argument 'top_k'"),
        (-1, OverflowError, "negative"),
        (2**64, OverflowError, "too big"),
    ],
)
def test_top_k_conversion_errors(db, top_k, error, text):
    with pytest.raises(error) as info:
        db.bm25_search("body", "apple", top_k)
    assert text in str(info.value)


def test_top_k_takes_integer_likes(db):
    class Index:
        def __index__(self):
            return 2

    assert db.bm25_search("body", "apple", True) == []
    assert db.bm25_search("body", "apple", Index()) == []


def test_argument_and_state_errors(db):
    with pytest.raises(TypeError):
        db.bm25_search("body", "apple")
    with pytest.raises(TypeError):
        db.bm25_search(1, "apple", 3)
    db.close()
    with pytest.raises(OSError, match="DB is closed"):
        db.bm25_search("body", "apple", 3)
