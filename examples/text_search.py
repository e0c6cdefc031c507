"""Text search: BM25 ranking, typo-tolerant SEARCH and LIKE patterns, each with the index
that serves it (bm25, search, gin). BM25 and SEARCH read their index: without one they
match nothing. Checks its own answers."""
import json
from typing import Any

from quorvel import DB, Hit

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def names(hits: list[Hit]) -> list[str]:
    return [doc(h.payload)["title"] for h in hits]


with DB() as db:
    films = {
        "alien": "a crew meets a deadly alien on a space freighter",
        "arrival": "a linguist talks with an alien visitor",
        "heat": "a detective hunts a crew of bank robbers",
        "up": "an old man flies his house with balloons",
        "gravity": "two astronauts are stranded in space",
    }
    db.put_many([(f"films/{k}", json.dumps({"_collection": "films", "title": k, "plot": p}))
                 for k, p in films.items()])

    # BM25: rank documents by relevance to the words of a query.
    db.execute("CREATE INDEX ON films USING bm25 (plot)")
    ranked = db.query("SELECT title, BM25(plot, 'alien space') AS score FROM films "
                      "WHERE BM25(plot, 'alien space') > 0 ORDER BY BM25(plot, 'alien space')")
    print("BM25 'alien space':", [(r["title"], round(r["score"], 2))
                                  for r in map(doc, (h.payload for h in ranked))])
    # A score orders best first by default; "alien" has both words.
    assert names(ranked)[0] == "alien" and set(names(ranked)) == {"alien", "arrival", "gravity"}
    top = db.bm25_search("plot", "crew", 5)
    print("bm25_search 'crew':", top)
    assert sorted(slug for slug, _ in top) == ["films/alien", "films/heat"]

    # SEARCH: whole words, forgiving typos. By default a word of 5 to 8 letters may carry one
    # typo and a longer word two; `typo => n` sets the allowance for every word.
    db.execute("CREATE INDEX ON films USING search (plot)")
    assert names(db.query("SELECT title FROM films WHERE SEARCH('astronauts')")) == ["gravity"]
    assert names(db.query("SELECT title FROM films WHERE SEARCH('astronuts')")) == ["gravity"]
    assert db.query("SELECT title FROM films WHERE SEARCH('astrnuts')") == []  # two typos
    forgiving = db.query("SELECT title FROM films WHERE SEARCH('astrnuts', typo => 2)")
    print("SEARCH 'astrnuts' with typo => 2:", names(forgiving))
    assert names(forgiving) == ["gravity"]
    assert db.query("SELECT title FROM films WHERE SEARCH('astronuts', typo => 0)") == []

    # LIKE and ILIKE test containment: the pieces between % occur in the text in order,
    # anywhere (so 'ball' and '%ball%' are the same pattern); ILIKE ignores letter case.
    # A gin (trigram) index narrows the documents the pattern is tried on.
    db.execute("CREATE INDEX ON films USING gin (plot)")
    assert names(db.query("SELECT title FROM films WHERE plot LIKE '%ball%'")) == ["up"]
    pieces = db.query("SELECT title FROM films WHERE plot LIKE 'crew%bank'")
    assert names(pieces) == ["heat"]
    ilike = db.query("SELECT title FROM films WHERE plot ILIKE 'ALIEN' ORDER BY title")
    print("ILIKE 'ALIEN':", names(ilike))
    assert names(ilike) == ["alien", "arrival"]
print("text_search: ok")
