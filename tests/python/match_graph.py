"""What the MATCH select tests share: putting a document under collection and key, the rows
of a graph select, the "knows" cycle their people fixtures link, and a complete graph whose
walks run to hundreds of thousands."""
import json

from quorvel import DB


def put(db, coll, key, **fields):
    db.put(f"{coll}/{key}", json.dumps({"_collection": coll, "_key": key, **fields}))


def rows(db, sql):
    """The payloads of a graph select, whose rows carry no slug."""
    hits = db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def link_knows_cycle(db):
    # ali -knows{since:2019}-> bea -knows-> cem -knows{since:2021}-> dan -knows-> ali,
    # ali -knows{since:2020}-> cem.
    db.link_meta("people/ali", "people/bea", "knows", '{"since":2019}')
    db.link("people/bea", "people/cem", "knows")
    db.link_meta("people/cem", "people/dan", "knows", '{"since":2021}')
    db.link("people/dan", "people/ali", "knows")
    db.link_meta("people/ali", "people/cem", "knows", '{"since":2020}')


def complete_graph(pad):
    """Seven documents p/n0..p/n6 (w = i + 0.5, a text of `pad` bytes), each linked to every
    other by T; the walks of one to three edges from each node to each other node."""
    d = DB()
    n = 7
    d.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "w": i + 0.5,
                                        "pad": "x" * pad})) for i in range(n)])
    d.link_many([(f"p/n{i}", f"p/n{j}", "T") for i in range(n) for j in range(n) if i != j])
    one = [[int(i != j) for j in range(n)] for i in range(n)]
    walks, power = [[0] * n for _ in range(n)], one
    for _ in range(3):
        walks = [[walks[i][j] + power[i][j] for j in range(n)] for i in range(n)]
        power = [[sum(power[i][k] * one[k][j] for k in range(n)) for j in range(n)]
                 for i in range(n)]
    return d, walks
