"""Large put_many batches, whose texts are checked on helper threads ahead of the puts: they
store what the same pairs put one batch at a time store, and a refused pair deep inside one
leaves exactly the pairs before it."""
import json
import random
import re
import time

import pytest

from quorvel import DB

# Past the size from which a batch's texts are checked ahead on helper threads (about 4 MiB of
# documents, 1,024 of them or more), across many of the chunks they are handed out in.
LARGE = 5000
PAD = "p" * 1000
# Far below it: a batch of this many stays on the calling thread.
SMALL = 400

STAMPS = re.compile(r'"_(updated|created)_unix":(\d+)')


def varied_pairs(n, seed):
    """Pairs of every shape the put path tells apart, in a seeded order."""
    rnd = random.Random(seed)
    pairs = []
    for i in range(n):
        kind = rnd.randrange(10)
        coll = rnd.choice(["users", "items", "caf\u00e9"])
        body = {"_collection": coll, "n": i, "w": rnd.random(), "s": "x" * rnd.randrange(40),
                "pad": PAD}
        slug = f"{coll}/k{i}"
        if kind == 0:  # a slug repeated inside the batch: the later put replaces the earlier
            slug = f"users/k{rnd.randrange(max(i, 1))}"
            body["_collection"] = "users"
        elif kind == 1:  # a document that was stored before the batch
            slug = f"old/{rnd.randrange(50)}"
            body["_collection"] = rnd.choice(["old", "users"])
        elif kind == 2:  # the caller's own system keys
            body.update({"_id": [i], "_created_unix": "then", "_key": None})
        elif kind == 3:  # an escaped collection name and keys, non-ASCII text
            text = json.dumps(body, ensure_ascii=True).replace('"_collection"', '"_coll\\u0065ction"')
            text = text.replace(f'"{coll}"', '"' + "".join(f"\\u{ord(c):04x}" for c in coll) + '"')
            pairs.append((slug, text))
            continue
        elif kind == 4:  # a member that may be a geometry, nested values
            body["geo"] = {"type": "Point", "coordinates": [rnd.uniform(-9, 9), rnd.uniform(-9, 9)]}
            body["list"] = [1, {"a": [True, None]}, "\u00fc"]
        elif kind == 5:  # no collection, or one that is not a string
            del body["_collection"]
            if rnd.random() < 0.5:
                body["_collection"] = 7
        elif kind == 6:  # a slug that needs escapes when written into the text
            slug = f'users/q"{i}\\'
        elif kind == 7:  # whitespace and an empty object
            pairs.append((slug, ' {\n "_collection" : "items" , "v" : [ ] }\t') if i % 2 else (slug, "{}"))
            continue
        pairs.append((slug, json.dumps(body, ensure_ascii=rnd.random() < 0.5)))
    return pairs


def earlier_pairs():
    return [(f"old/{j}", json.dumps({"_collection": "old", "was": j})) for j in range(50)]


def state(db, earlier):
    """What the database shows, each clock reading named by the load that took it (the
    earlier documents' load, or a later one), so that loads made at different times compare."""
    texts = {}
    for slug in sorted(db.all_slugs()):
        texts[slug] = STAMPS.sub(
            lambda m: f'"_{m.group(1)}_unix":{"E" if int(m.group(2)) == earlier else "L"}',
            db.get(slug))
    tables = sorted(json.dumps(json.loads(h.payload), sort_keys=True)
                    for h in db.query("SHOW TABLES"))
    members = {}
    counts = {}
    for coll in ["users", "items", "caf\u00e9", "old"]:
        members[coll] = [h.slug for h in db.query(f'SELECT * FROM {coll}')]
        counts[coll] = json.loads(db.query(f'SELECT COUNT(*) AS n FROM {coll}')[0].payload)["n"]
    return texts, tables, members, counts, db.node_count()


def load(pairs, batch):
    db = DB()
    db.put_many(earlier_pairs())
    earlier = json.loads(db.get("old/0"))["_updated_unix"]
    time.sleep(0.002)  # the later loads read later clocks
    for at in range(0, len(pairs), batch):
        db.put_many(pairs[at:at + batch])
    return db, earlier


@pytest.fixture
def pool_scans(monkeypatch):
    """The test-only setting that makes the puts wait for each chunk's scan on the pool, so
    that the pool's records are taken on any machine: otherwise the pool's threads only get
    ahead of the puts with cores to spare, and on one core the scans ahead are not even
    begun. Shown needed by a planted fault (the last document of each chunk taking its
    neighbour's record), which these tests pinned to one core passed without it."""
    monkeypatch.setenv("QV_SCAN_AHEAD_WAIT", "1")


# Two seeds take the pool's scans however many cores there are; one leaves them to the race
# between the pool and the puts, as users run.
@pytest.mark.parametrize("seed, waits", [(1, True), (2, True), (3, False)])
def test_one_large_batch_stores_what_small_batches_store(seed, waits, monkeypatch):
    if waits:
        monkeypatch.setenv("QV_SCAN_AHEAD_WAIT", "1")
    pairs = varied_pairs(LARGE, seed)
    whole, earlier = load(pairs, LARGE)
    # One clock for the whole batch; the earlier documents keep their creation stamps.
    clocks = {int(m.group(2)) for k, _ in pairs for m in STAMPS.finditer(whole.get(k))
              if m.group(1) == "updated"}
    assert len(clocks) == 1
    assert state(whole, earlier) == state(*load(pairs, SMALL))


def test_small_batches_cut_into_chunks_store_what_one_thread_stores(monkeypatch):
    # The test-only setting hands a batch of two or more out in chunks of a few documents.
    pairs = varied_pairs(300, 3)
    plain = state(*load(pairs, 37))
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", "1")
    assert state(*load(pairs, 37)) == plain
    monkeypatch.setenv("QV_SCAN_AHEAD_WAIT", "1")
    assert state(*load(pairs, 37)) == plain


REFUSED = [
    ("{oops", OSError, None),
    ("[1, 2]", OSError, None),
    ('"text"', OSError, None),
    ('{"a": "\\ud800"}', OSError, None),
    ('{"a": 1} x', OSError, None),
    ('{"_collection": "%s"}' % ("c" * 65536), OSError, "longer than the limit"),
]


@pytest.mark.parametrize("text, exc, fragment", REFUSED, ids=lambda v: None if isinstance(v, str) and len(v) < 20 else "")
@pytest.mark.parametrize("at", [1, 1024, 2047, 3333, LARGE - 1])
def test_a_refused_pair_deep_in_a_large_batch_keeps_exactly_the_earlier_pairs(
        tmp_path, text, exc, fragment, at, pool_scans):
    pairs = [(f"users/u{i}", json.dumps({"_collection": "users", "i": i, "pad": PAD}))
             for i in range(LARGE)]
    pairs[at] = ("users/bad", text)
    # The message a single put of the text gives.
    with DB(str(tmp_path / "one")) as one, pytest.raises(exc) as single:
        one.put("users/bad", text)
    if fragment is not None:
        assert fragment in str(single.value)
    path = str(tmp_path / "db")
    with DB(path) as db:
        with pytest.raises(exc) as batch:
            db.put_many(pairs)
        assert str(batch.value) == str(single.value)
        kept = [k for k, _ in pairs[:at]]

        def check(d):
            assert d.node_count() == at
            assert [h.slug for h in d.query("SELECT * FROM users")] == kept
            assert json.loads(d.query("SELECT COUNT(*) AS n FROM users")[0].payload)["n"] == at
            tables = [json.loads(h.payload) for h in d.query("SHOW TABLES")]
            assert {t["name"]: t["count"] for t in tables} == {"users": at}
            assert json.loads(d.get(kept[-1]))["i"] == at - 1
            assert not d.contains("users/bad")
            assert d.get(f"users/u{at + 1}") is None

        check(db)
    with DB(path) as db:
        check(db)
