"""Reading with SQL: filters, ordering, grouping, parameters, prepared queries, SHOW and
EXPLAIN over an in-memory database. Checks its own answers."""
import json
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


with DB() as db:
    db.put_many([
        (f"dishes/{key}", json.dumps({"_collection": "dishes", "name": name, "price": price,
                                      "kind": kind}))
        for key, name, price, kind in [
            ("nasi", "Nasi goreng", 45000, "rice"),
            ("mie", "Mie goreng", 40000, "noodles"),
            ("babi", "Babi guling", 95000, "pork"),
            ("sate", "Sate lilit", 60000, "fish"),
            ("campur", "Nasi campur", 55000, "rice"),
        ]
    ])

    cheap = db.query("SELECT name, price FROM dishes WHERE price <= 55000 ORDER BY price")
    names = [doc(h.payload)["name"] for h in cheap]
    print("cheap dishes:", names)
    assert names == ["Mie goreng", "Nasi goreng", "Nasi campur"]

    kinds = db.query("SELECT kind, COUNT(*) AS n, AVG(price) AS avg_price FROM dishes "
                     "GROUP BY kind ORDER BY kind")
    rows = [doc(h.payload) for h in kinds]
    print("by kind:", rows)
    assert rows[3] == {"kind": "rice", "n": 2, "avg_price": 50000.0}

    hits = db.query("SELECT name FROM dishes WHERE kind = $1 AND price > $2", ["rice", 50000])
    assert [doc(h.payload)["name"] for h in hits] == ["Nasi campur"]

    stmt = db.prepare("SELECT name FROM dishes WHERE price > $1 ORDER BY price DESC LIMIT 1")
    for floor in (50000, 90000):
        top = doc(db.query_prepared(stmt, [floor])[0].payload)["name"]
        print(f"priciest above {floor}:", top)
        assert top == "Babi guling"

    tables = [doc(h.payload) for h in db.show("SHOW TABLES")]
    print("tables:", tables)
    assert [(t["name"], t["count"]) for t in tables] == [("dishes", 5)]

    # EXPLAIN names each step by its kind: a comparison is an "Index Scan" step, the kind of
    # step a sorted index can answer. Whether one does is the "index" key: absent before
    # CREATE INDEX (the step tests every dish), "btree" after it.
    def plan(sql: str) -> list[Any]:
        steps = [doc(h.payload) for h in db.explain(sql, analyze=True)]
        for step in steps:
            print("  plan:", step)
        return steps

    print("EXPLAIN without an index:")
    before = plan("SELECT name FROM dishes WHERE price > 50000")
    assert before[0]["step"] == "Seq Scan" and before[-1]["rows"] == 3
    assert before[1]["step"] == "Index Scan" and "index" not in before[1]
    db.execute("CREATE INDEX ON dishes USING btree (price)")
    print("EXPLAIN with a btree index on price:")
    after = plan("SELECT name FROM dishes WHERE price > 50000")
    assert after[1]["index"] == "btree" and after[-1]["rows"] == 3
print("sql_select: ok")
