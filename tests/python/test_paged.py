"""A database opened with open_paged: documents served from the mapped topology files, and
removals of such documents taking effect."""
import json
import shutil

import pytest

from quorvel import DB


def checkpointed(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i in range(5):
            db.put(f"p/{i}", json.dumps({"_collection": "p", "n": i}))
        db.link("p/0", "p/1", "knows")
        db.compact()
    return path


def test_removing_a_document_of_the_topology_files_takes_effect(tmp_path):
    path = checkpointed(tmp_path)
    with DB.open_paged(path) as db:
        assert db.contains("p/3") and db.node_count() == 5
        db.remove("p/3")
        assert not db.contains("p/3")
        assert db.get("p/3") is None
        assert json.loads(db.get("p/4"))["n"] == 4
        # Put since the open, then removed: the files' copy does not show through.
        db.put("p/1", '{"n": 10}')
        assert json.loads(db.get("p/1"))["n"] == 10
        db.remove("p/1")
        assert db.get("p/1") is None
    # The log replays the removal over the same files.
    with DB.open_paged(path) as db:
        assert not db.contains("p/3") and not db.contains("p/1")
        assert db.contains("p/2")


def edge_state(db, slugs):
    """Every edge leaving one of `slugs`, with its metadata decoded."""
    out = []
    for s in slugs:
        for h in db.edges_from(s):
            meta = json.loads(h.meta_json) if h.meta_json is not None else None
            # A target without a document has no slug to name.
            meta = json.dumps(meta, sort_keys=True)
            out.append((h.from_slug, h.to_slug or "", h.edge_type, meta))
    return sorted(out)


def doc_state(db):
    docs = {}
    for s in db.all_slugs():
        d = json.loads(db.get(s))
        for k in ("_created_unix", "_updated_unix", "_id", "_key"):
            d.pop(k, None)
        docs[s] = d
    return docs


def test_compact_of_a_paged_database_keeps_file_only_data_and_drops_removed(tmp_path):
    path = str(tmp_path / "db")
    docs, edges = {}, []

    def put(db, slug, doc):
        db.put(slug, json.dumps(doc))
        docs[slug] = doc

    def link(db, a, b, t, meta=None):
        if meta is None:
            db.link(a, b, t)
        else:
            db.link_meta(a, b, t, json.dumps(meta))
        edges.append((a, b, t, json.dumps(meta, sort_keys=True)))

    def unlink(db, a, b, t):
        db.unlink(a, b, t)
        edges[:] = [e for e in edges if e[:3] != (a, b, t)]

    def remove(db, slug):
        db.remove(slug)
        docs.pop(slug, None)
        edges[:] = [e for e in edges if slug not in e[:2]]

    with DB(path) as db:
        for i in range(30):
            put(db, f"p/{i}", {"_collection": "p", "n": i})
        for i in range(29):
            link(db, f"p/{i}", f"p/{i + 1}", "next", {"w": i} if i % 2 else None)
        link(db, "p/0", "ghost/1", "haunts")
        db.compact()

    with DB.open_paged(path) as db:
        remove(db, "p/3")                       # only in the files
        unlink(db, "p/10", "p/11", "next")      # an edge only in the files
        put(db, "p/5", {"_collection": "p", "n": 500})   # a file document put again
        put(db, "q/0", {"_collection": "q", "n": 0})
        link(db, "q/0", "p/7", "likes", {"stars": 5})    # to a file-only document
        link(db, "p/8", "ghost/2", "haunts")
        remove(db, "p/20")
        put(db, "p/20", {"_collection": "p", "n": 2000})  # back, without its old edges
        db.compact()
        assert doc_state(db) == docs
        # Writes go on over the new files.
        remove(db, "q/0")
        put(db, "q/1", {"_collection": "q", "n": 1})
        link(db, "q/1", "p/1", "likes")
        assert doc_state(db) == docs

    slugs = sorted(set(docs) | {"ghost/1", "ghost/2", "q/0"})
    with DB.open_paged(path) as db:
        assert doc_state(db) == docs
        db.compact()
        assert doc_state(db) == docs
    with DB(path) as db:
        assert doc_state(db) == docs
        assert edge_state(db, slugs) == sorted((a, b if b in docs else "", t, m)
                                               for a, b, t, m in edges)
        assert db.edge_count() == len(edges)


def keyed_workload(db, stage):
    if stage == "files":
        for i in range(4):
            db.put(f"p/{i}", json.dumps({"_collection": "p", "n": i}))
        db.link_meta("p/0", "p/1", "t", '{"_key": "k", "w": 1, "tag": "a"}')
        db.link("p/0", "p/1", "t")  # a parallel edge without metadata moves along
        db.link_meta("p/0", "p/2", "t", '{"_key": "j"}')
        db.link_meta("p/0", "p/2", "u", '{"_key": "k"}')  # same key, other type
        return
    # Same source, type and key: the keyed edge is updated wherever it leads.
    db.link_meta("p/0", "p/3", "t", '{"_key": "k", "w": 2}')
    db.link_meta("p/0", "p/3", "t", '{"_key": "k", "x": true}')
    db.link_meta("p/0", "p/3", "u", '{"_key": "k", "w": 4}')
    db.link_meta("p/1", "p/0", "t", '{"_key": "j"}')  # another source: a new edge
    db.link_meta("p/0", "p/3", "t", '{"_key": "new"}')
    db.unlink("p/0", "p/2", "t")
    db.link_meta("p/0", "p/3", "t", '{"_key": "j", "w": 6}')


def matched_edges(db):
    """Every edge between "p" documents by MATCH, which reads the mapped files as well."""
    out = []
    for t in ("t", "u"):
        for h in db.query(f"SELECT a.n AS a, b.n AS b, e AS e FROM MATCH (a:p)-[e:{t}]->(b:p)"):
            row = json.loads(h.payload)
            out.append((t, row["a"], row["b"], json.dumps(row["e"], sort_keys=True)))
    return sorted(out)


def test_link_meta_with_the_key_of_an_edge_in_the_files_updates_that_edge(tmp_path):
    mem = DB()
    keyed_workload(mem, "files")
    keyed_workload(mem, "since")
    want = matched_edges(mem)

    path = str(tmp_path / "db")
    with DB(path) as db:
        keyed_workload(db, "files")
        db.compact()
    with DB.open_paged(path) as db:
        keyed_workload(db, "since")
        assert matched_edges(db) == want
    with DB.open_paged(path) as db:  # the log replays over the same files
        assert matched_edges(db) == want
        db.compact()
    with DB.open_paged(path) as db:
        assert matched_edges(db) == want
    with DB(path) as db:
        assert matched_edges(db) == want


def test_failed_commit_puts_back_a_keyed_edge_of_the_files(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        keyed_workload(db, "files")
        db.compact()
    with DB.open_paged(path) as db:
        before = matched_edges(db)
        db.execute("BEGIN")
        db.execute("INSERT ('p/0')-[:t {_key: 'k', w: 2}]->('p/3')")
        db.execute("DROP TABLE nope")
        try:
            db.execute("COMMIT")
        except OSError:
            pass
        else:
            raise AssertionError("the COMMIT should fail")
        assert matched_edges(db) == before
        db.link_meta("p/0", "p/3", "t", '{"_key": "k", "w": 3}')
        assert ("t", 0, 1, '{"_key": "k", "w": 3}') in matched_edges(db)


def failed_commit(d):
    # The COMMIT fails at its last statement and takes back the removal of a file's member
    # and its move: it stands where it stood again.
    d.execute("BEGIN")
    d.execute("DELETE FROM p WHERE _key = '9'")
    d.execute("DELETE FROM p WHERE _key = '10'")
    # Reads the members inside the COMMIT, while the two are gone.
    d.execute("UPDATE p SET m = 1 WHERE z = 1")
    d.execute("DROP TABLE nope")
    with pytest.raises(OSError, match="does not exist"):
        d.execute("COMMIT")


def test_member_list_follows_writes_after_a_paged_query(tmp_path):
    """The paged member list is kept between queries: each write between two runs of the
    same queries shows in the second run exactly as in a full open of the same writes."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "n": (i * 7) % 50}))
                     for i in range(200)])
        db.execute("CREATE INDEX ON p USING btree (n)")
        db.compact()
    queries = ["SELECT * FROM p ORDER BY n LIMIT 10", "SELECT * FROM p WHERE n = 7",
               "SELECT * FROM p LIMIT 10", "SELECT * FROM p LIMIT 5 OFFSET 195",
               "SELECT COUNT(*) AS c FROM p"]
    writes = [
        lambda d: d.put("p/new", json.dumps({"_collection": "p", "n": 7})),
        lambda d: d.put("p/3", json.dumps({"_collection": "p", "n": -1})),   # a file's member
        lambda d: d.remove("p/0"),
        lambda d: d.put("p/4", json.dumps({"_collection": "q", "n": 7})),    # leaves p
        lambda d: d.link("p/5", "p/6", "knows"),
        lambda d: d.put("p/4", json.dumps({"_collection": "p", "n": 7})),    # comes back
        lambda d: d.execute("UPDATE p SET n = 7 WHERE n = 14"),
        lambda d: d.remove("p/new"),
        failed_commit,
    ]

    def answers(d):
        return [[(h.slug, json.loads(h.payload).get("n", json.loads(h.payload).get("c")))
                 for h in d.query(q)] for q in queries]

    # The same files opened whole are the reference: member order follows the files there too.
    shutil.copytree(path, str(tmp_path / "full"))
    full = DB(str(tmp_path / "full"))
    try:
        with DB.open_paged(path) as paged:
            assert answers(paged) == answers(full)
            for write in writes:
                write(paged)
                write(full)
                assert answers(paged) == answers(full)
    finally:
        full.close()
