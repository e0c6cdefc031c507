"""Graph reads with MATCH: patterns with labels and directions, variable-length hops,
aggregates over the bindings, WITH stages, SHORTEST paths, and edges written with SQL.
Checks its own answers."""
import json
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def rows(db: DB, sql: str, params: list[Any] | None = None) -> list[Any]:
    return [doc(h.payload) for h in db.query(sql, params)]


with DB() as db:
    people = {"ana": "Lisbon", "ben": "Porto", "cy": "Lisbon", "dee": "Faro", "eli": "Porto"}
    db.put_many([(f"people/{k}", json.dumps({"_collection": "people", "name": k, "city": c}))
                 for k, c in people.items()])
    db.put("clubs/chess", '{"_collection":"clubs","name":"chess"}')
    # ana -> ben -> cy -> dee, and ana -> eli
    db.link_many([("people/ana", "people/ben", "knows"), ("people/ben", "people/cy", "knows"),
                  ("people/cy", "people/dee", "knows"), ("people/ana", "people/eli", "knows")])
    # Edges can be written in SQL too, with properties.
    db.execute("INSERT ('people/ben')-[:member {since: 2020}]->('clubs/chess')")
    db.execute("INSERT ('people/dee')-[:member {since: 2023}]->('clubs/chess')")

    friends = rows(db, "SELECT b.name FROM MATCH (a:people)-[:knows]->(b:people) "
                       "WHERE a._key = 'ana' ORDER BY b.name")
    print("ana knows:", friends)
    assert friends == [{"b.name": "ben"}, {"b.name": "eli"}]

    # Incoming direction: who knows cy?
    assert rows(db, "SELECT a.name FROM MATCH (c:people)<-[:knows]-(a:people) "
                    "WHERE c._key = 'cy'") == [{"a.name": "ben"}]

    # Friends of friends and beyond: one to three hops.
    reach = rows(db, "SELECT DISTINCT b.name FROM MATCH (a:people)-[:knows*1..3]->(b) "
                     "WHERE a._key = 'ana' ORDER BY b.name")
    print("ana reaches in 1..3 hops:", [r["b.name"] for r in reach])
    assert [r["b.name"] for r in reach] == ["ben", "cy", "dee", "eli"]

    # Aggregates over the bindings, grouped by the friend's city.
    by_city = rows(db, "SELECT b.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b) "
                       "GROUP BY b.city ORDER BY n DESC")
    print("known people by city:", by_city)
    assert by_city[0] == {"b.city": "Porto", "n": 2}

    # Edge properties and a WITH stage: members of the chess club, then whom they know.
    members = rows(db, "SELECT p.name, m.since FROM MATCH (p:people)-[m:member]->(c:clubs) "
                       "ORDER BY m.since")
    print("members:", members)
    assert members == [{"p.name": "ben", "m.since": 2020}, {"p.name": "dee", "m.since": 2023}]
    staged = rows(db, "SELECT f.name FROM MATCH (p:people)-[:member]->(c:clubs) WITH p "
                      "MATCH (p)-[:knows]->(f:people) ORDER BY f.name")
    assert staged == [{"f.name": "cy"}]

    # SHORTEST: the fewest hops between two documents, named by _key.
    (path,) = rows(db, "SELECT length(p) AS hops FROM MATCH SHORTEST (a:people)-[p]->(b:people) "
                       "WHERE a._key = 'ana' AND b._key = 'dee'")
    print("shortest ana -> dee:", path)
    assert path == {"hops": 3}
print("graph_match: ok")
