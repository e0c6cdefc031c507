"""UPDATE over many documents: each matched document's stored text is rewritten once, over
its old bytes where the new text fits (a text that shrank leaves room behind it for the
next one to grow into), on every core for a large set or on one thread. Every document must
read back as a model of the same statements says, whichever way its text was written."""
import json
import random

import pytest

from quorvel import DB

TIME_KEYS = ("_created_unix", "_updated_unix")
N = 20000  # past the size at which the rewrite runs on every core


def stored(db):
    out = {}
    for hit in db.query("SELECT * FROM t"):
        d = json.loads(hit.payload)
        out[d["_key"]] = {k: v for k, v in d.items() if k not in TIME_KEYS}
    return out


@pytest.mark.parametrize("threads", [None, "1"])
def test_update_over_many_rows_matches_a_model(threads, monkeypatch):
    if threads:
        monkeypatch.setenv("QV_QUERY_THREADS", threads)
    rng = random.Random(11)
    db = DB()
    # The trigram indexes a gist declaration keeps must follow every rewrite.
    db.execute("CREATE INDEX ON t USING gist (s)")
    model = {}
    pairs = []
    for i in range(N):
        d = {"_collection": "t", "_key": f"k{i}", "n": i % 100,
             "s": "w" * rng.randint(0, 30)}
        if rng.random() < 0.5:
            d["m"] = rng.randint(0, 10 ** rng.randint(0, 9))
        if rng.random() < 0.1:
            d["nested"] = {"s": "inner", "m": [1, {"m": 2}]}
        # Most texts are compact, as the statements write them; some are spaced out: the
        # rewrite keeps every byte it does not change.
        spacing = rng.random()
        if spacing < 0.7:
            text = json.dumps(d, separators=(",", ":"))
        else:
            text = json.dumps(d, indent=1 if spacing < 0.8 else None)
        pairs.append((f"t/k{i}", text))
        model[d["_key"]] = {**d, "_id": f"t/k{i}"}
    db.put_many(pairs)
    assert stored(db) == model

    for round in range(16):
        if round % 4 == 3:
            # An update taken back by a failed commit leaves every text, and the room behind
            # it, as it was; documents stored again by put leave their old bytes behind.
            db.execute("BEGIN")
            db.execute("UPDATE t SET s = 'x', m = 1 WHERE n < 50")
            db.execute("DROP TABLE nope")
            with pytest.raises(OSError, match="table 'nope' does not exist"):
                db.execute("COMMIT")
            again = rng.sample(sorted(model), 200)
            db.put_many([(model[k]["_id"], json.dumps({**model[k], "s": model[k]["s"] + "p"},
                                                      separators=(",", ":")))
                         for k in again])
            for k in again:
                model[k]["s"] += "p"
            assert stored(db) == model
        limit = rng.randint(0, 100)
        sets = {}
        if rng.random() < 0.8:
            sets["s"] = "v" * rng.choice([0, 1, 5, 20, 40])   # shorter, same or longer
        if rng.random() < 0.6 or not sets:
            sets["m"] = rng.choice([0, 7, 123456789012, -1])  # a missing member is added
        sql = "UPDATE t SET " + ", ".join(
            f"{k} = '{v}'" if isinstance(v, str) else f"{k} = {v}" for k, v in sets.items())
        sql += f" WHERE n < {limit}"
        matched = [k for k, d in model.items() if d["n"] < limit]
        assert db.execute(sql) == len(matched), sql
        for k in matched:
            model[k].update(sets)
        assert stored(db) == model, sql
        probe = "v" * rng.choice([1, 5, 20])
        got = sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE s LIKE '%{probe}%'"))
        assert got == sorted(d["_id"] for d in model.values() if probe in d["s"]), sql
