"""Batch writes into a directory: what a batch that the log refuses part-way leaves behind."""
import pytest

from quorvel import DB

# One byte over the largest entry the log takes.
OVERSIZED = 67108864 + 1


def batch_with_refused_tail(kind):
    """Enough items to fill the log's batch buffer more than once, then one it refuses."""
    if kind == "put_many":
        items = [(f"a/{i}", '{"pad": "%s"}' % ("p" * 1000)) for i in range(200)]
        items.append(("a/huge", '{"pad": "%s"}' % ("h" * OVERSIZED)))
    else:
        items = [("a/0", f"b/{i}" + "e" * 1000, "to") for i in range(200)]
        items.append(("a/0", "b/" + "h" * OVERSIZED, "to"))
    return items


def stored(db, kind):
    """Items of the batch the database holds (the refused one would make it 201)."""
    if kind == "put_many":
        return sum(db.contains(f"a/{i}") for i in range(200)) + db.contains("a/huge")
    return db.edge_count()


# The items before the refused one stay stored, and their log frames are written out when the
# call returns, not left in the writer's buffer: a read-only open beside the writer sees them.
@pytest.mark.parametrize("kind", ["put_many", "link_many"])
def test_a_refused_item_ends_the_batch_with_the_earlier_ones_logged(tmp_path, kind):
    path = str(tmp_path / "db")
    items = batch_with_refused_tail(kind)
    with DB(path) as db:
        with pytest.raises(OSError, match="frame limit"):
            getattr(db, kind)(items)
        del items
        assert stored(db, kind) == 200
        with DB.open_read_only(path) as ro:
            assert stored(ro, kind) == 200
    with DB(path) as db:
        assert stored(db, kind) == 200
