"""BM25 answers across the life of a directory: before close, after a reopen that loads the
index files, after one whose log changed documents, paged and read-only. The indexes are
declared with CREATE INDEX, so these run once DB.execute exists."""
import os


from quorvel import DB



DOCS = [
    ("notes/a", "a fox and an apple"),
    ("notes/b", "apple apple pie"),
    ("notes/c", "fox fox fox"),
    ("notes/d", "nothing to see"),
    ("misc/e", "apple fox"),
]
QUERY = "fox apple"


def put_all(db, docs):
    db.put_many([(slug, '{"_collection": "%s", "body": "%s"}' % (slug.split("/")[0], body))
                 for slug, body in docs])


def build(path):
    with DB(str(path)) as db:
        put_all(db, DOCS)
        db.execute("CREATE INDEX ON notes USING bm25 (body)")
        db.compact()
        return db.bm25_search("body", QUERY, 10)


def listing(path):
    return {n: (os.stat(path / n).st_size, os.stat(path / n).st_mtime_ns) for n in os.listdir(path)}


def test_answers_survive_reopens_paged_and_read_only(tmp_path):
    path = tmp_path / "db"
    before = build(path)
    assert len(before) == 4  # every collection with a body string is indexed
    with DB(str(path)) as db:  # nothing logged since the checkpoint: loaded
        assert db.bm25_search("body", QUERY, 10) == before
        db.put("notes/f", '{"_collection": "notes", "body": "fox apple fox"}')
        before = db.bm25_search("body", QUERY, 10)
    with DB(str(path)) as db:  # the log changed documents: rebuilt
        assert db.bm25_search("body", QUERY, 10) == before
        db.compact()
    with DB.open_paged(str(path)) as db:
        assert db.bm25_search("body", QUERY, 10) == before
        db.put("notes/g", '{"_collection": "notes", "body": "apple"}')
        db.compact()  # a paged checkpoint
        before = db.bm25_search("body", QUERY, 10)
    with DB.open_paged(str(path)) as db:
        assert db.bm25_search("body", QUERY, 10) == before
    files = listing(path)
    db = DB.open_read_only(str(path))
    assert db.bm25_search("body", QUERY, 10) == before
    db.close()
    assert listing(path) == files


def test_removed_documents_never_come_back_and_top_k_stays_full(tmp_path):
    path = tmp_path / "db"
    build(path)
    with DB(str(path)) as db:
        top = [s for s, _ in db.bm25_search("body", QUERY, 2)]
        db.remove(top[0])
        after = db.bm25_search("body", QUERY, 2)
        assert len(after) == 2 and top[0] not in [s for s, _ in after]
    for opener in (DB, DB.open_read_only):
        db = opener(str(path))
        ranked = [s for s, _ in db.bm25_search("body", QUERY, 10)]
        assert top[0] not in ranked and len(ranked) == 3
        db.close()
