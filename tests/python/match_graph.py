"""What the MATCH select tests share: putting a document under collection and key, the rows
of a graph select, and the "knows" cycle their people fixtures link."""
import json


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
