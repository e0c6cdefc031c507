"""The workload of the crash tests: puts, links, removals, vectors, batches and checkpoints on one
directory. Run as a script it performs them in order and appends a line to an
acknowledgement file as each call returns, so that a driver that ends it at a crash point
knows which writes were acknowledged. The driver also replays OPS on an in-memory database
to build the expected states."""
import json
import os
import sys

BIG = "x" * 9000  # a frame larger than the log writer's buffer
# A batch holds its log frames up to 64 KiB and writes them a buffer at a time: these span
# several such writes, with a frame beyond the buffer's reach among them.
MANY_DOCS = [(f"bulk/d{i}", {"_collection": "bulk", "i": i, "pad": "p" * 4000})
             for i in range(40)]
MANY_DOCS[25] = ("bulk/huge", {"_collection": "bulk", "pad": "h" * 70000})
MANY_EDGES = [(f"bulk/d{i}", "ends/" + "e" * 4000 + str(i % 7), "points") for i in range(40)]

# Rows of 4 KB: a transaction of them spans several of the log's 64 KiB writes.
WIDE_TXN = ([f"INSERT INTO wide (_key, n, pad) VALUES ('w{i}', {i}, '{'w' * 4000}')" for i in range(40)]
            + ["DELETE FROM wide WHERE n = 3", "UPDATE wide SET n = 100 WHERE n = 5"])
WIDE_FAILING_TXN = ([f"INSERT INTO wide (_key, n, pad) VALUES ('f{i}', {i}, '{'f' * 4000}')"
                     for i in range(40)]
                    + ["DELETE FROM wide WHERE n = 7", "DROP TABLE no_such_table"])

OPS = [
    ("put", "users/u0", {"_collection": "users", "n": 0}),
    ("put", "users/u1", {"_collection": "users", "n": 1, "tags": ["a", "b"]}),
    ("put", "users/u2", {"_collection": "users", "n": 2}),
    ("link", "users/u0", "users/u1", "knows"),
    ("link_meta", "users/u1", "users/u2", "rates", {"stars": 4}),
    ("link", "users/u2", "ghost/g", "haunts"),
    ("put_many", [("users/u3", {"_collection": "users", "n": 3}),
                  ("users/u4", {"_collection": "users", "n": 4, "big": BIG}),
                  ("notes/x", {"_collection": "notes", "text": "tab\there"})]),
    ("put", "users/u1", {"_collection": "users", "n": 11}),
    ("remove", "users/u2"),
    # Vectors: undeclared fields (store only), a declaration that builds the graph, live puts
    # into it, a re-put of a node, and removals with their documents on either side of the
    # checkpoints below.
    ("put_vector", "users/u1", "emb", [1.0, 0.0, 0.0]),
    ("put_vector", "notes/x", "aux", [0.25, 0.5]),
    ("put_vector", "users/u0", "emb", [0.9, 0.3, 0.1]),
    ("sql", "CREATE INDEX ON users USING hnsw (emb)"),
    ("put_vector", "users/u3", "emb", [0.0, 1.0, 0.0]),
    ("put_vector", "users/u1", "emb", [0.6, 0.8, 0.0]),
    # Geometry: a point, a polygon in a batch, then a re-put elsewhere and a removal on
    # either side of a checkpoint.
    ("put", "geo/a", {"_collection": "geo", "geometry": {"type": "Point", "coordinates": [2.35, 48.85]}}),
    ("put_many", [("geo/b", {"_collection": "geo", "geometry": {"type": "Polygon", "coordinates":
                   [[[2.3, 48.8], [2.4, 48.8], [2.4, 48.9], [2.3, 48.8]]]}}),
                  ("geo/c", {"_collection": "geo", "loc": {"type": "Point", "coordinates": [2.36, 48.86]}})]),
    # A declared table whose documents the first checkpoint writes out (in the paged run the
    # topology files then hold them), altered after it: one alter_table entry each, old or new.
    ("sql", "CREATE TABLE people (name TEXT, age INTEGER, nick TEXT)"),
    ("put_many", [("people/p0", {"_collection": "people", "name": "ann", "age": 30, "nick": "a"}),
                  ("people/p1", {"_collection": "people", "name": "bob", "age": 41}),
                  ("people/p2", {"_collection": "people", "age": 52, "full_name": "kept?"})]),
    ("sql", "CREATE INDEX ON people USING btree (age)"),
    ("compact",),
    ("sql", "ALTER TABLE people ADD COLUMN city TEXT"),
    ("sql", "ALTER TABLE people RENAME COLUMN name TO full_name"),
    ("sql", "ALTER TABLE people ALTER COLUMN age TYPE REAL"),
    ("sql", "ALTER TABLE people DROP COLUMN nick"),
    ("sql", "ALTER TABLE people RENAME TO staff"),
    ("put", "geo/a", {"_collection": "geo", "geometry": {"type": "Point", "coordinates": [30.0, 10.0]}}),
    ("remove", "geo/b"),
    ("link", "users/u0", "users/u1", "knows"),
    ("unlink", "users/u0", "users/u1", "knows"),
    ("link_many", [("users/u3", "users/u4", "knows"), ("users/u4", "users/u0", "knows")]),
    ("put_many", MANY_DOCS),
    ("link_many", MANY_EDGES),
    # A DELETE of many rows is one statement: a crash keeps all of its removals or none.
    ("sql", "DELETE FROM bulk WHERE i >= 20"),
    ("put", "users/u5", {"_collection": "users", "n": 5, "big": BIG}),
    ("put_vector", "users/u5", "emb", [0.0, 0.2, 1.0]),
    # Edge statements of several items, each one unit in the log as well.
    ("sql", "INSERT ('users/u3')-[:pals]->('users/u5'), ('users/u5')-[:pals]->('users/u3'), "
            "('users/u0')-[:pals]->('users/u3')"),
    ("sql", "DELETE ('users/u3')-[:pals]->('users/u5'), ('users/u0')-[:pals]->('users/u3')"),
    ("remove", "users/u0"),
    ("put_vector", "notes/x", "aux", [0.75, -0.5]),
    ("compact",),
    ("put", "users/u0", {"_collection": "users", "n": 100}),
    ("link_meta", "ghost/a", "ghost/b", "haunts", {"w": 1}),
    ("unlink", "users/u2", "ghost/g", "haunts"),
    ("put", "notes/x", {"_collection": "notes", "text": "edited"}),
    # Transactions: one that commits (a DELETE and edge statements), one whose last statement
    # fails at COMMIT and so leaves nothing, then more writes behind it.
    ("txn", ["DELETE FROM users WHERE n = 4",
             "INSERT ('users/u0')-[:likes {s: 1}]->('users/u1'), ('users/u1')-[:likes]->('users/u3')",
             "UPDATE ('users/u0')-[:likes]->('users/u1') SET s = 2",
             "DELETE ('users/u2')-[:knows]->('users/u0')",
             "MATCH (p:users) WHERE p.n >= 11 INSERT (p)-[:fan]->('notes/x')"]),
    ("failing_txn", ["DELETE FROM users",
                     "INSERT ('users/u0')-[:likes]->('users/u5')",
                     "DELETE ('users/u0')-[:likes]->('users/u1')",
                     "DROP TABLE no_such_table"]),
    ("put", "users/u6", {"_collection": "users", "n": 6}),
    ("txn", ["DELETE ('users/u1')-[:likes]->('users/u3')", "DELETE FROM users WHERE n = 6"]),
    # A keyed edge whose source is removed and put again: the key goes with the edge, so the
    # same key links anew, with or without the checkpoint in between.
    ("link_meta", "users/u3", "users/u4", "rates", {"_key": "k", "stars": 1}),
    ("remove", "users/u3"),
    ("put", "users/u3", {"_collection": "users", "n": 33}),
    ("compact",),
    ("link_meta", "users/u3", "users/u5", "rates", {"_key": "k", "stars": 2}),
    # A materialized view, then a refresh after its source changed: each writes its documents
    # as one transaction, so a crash leaves the old contents or the new.
    ("sql", "CREATE MATERIALIZED VIEW board AS SELECT * FROM users WHERE n >= 5"),
    ("put", "users/u8", {"_collection": "users", "n": 8}),
    ("put", "users/u5", {"_collection": "users", "n": 1}),
    ("sql", "REFRESH VIEW board"),
    # A view made with its automatic indexes is one unit of the log: its definition, rows and
    # BM25 index survive a crash together or not at all. A dropped view goes with its
    # definition.
    ("put_many", [("tales/t1", {"_collection": "tales", "blurb": "quick fox", "n": 1}),
                  ("tales/t2", {"_collection": "tales", "blurb": "lazy dog", "n": 2}),
                  ("tales/t3", {"_collection": "tales", "blurb": "fox den", "n": 3})]),
    ("sql", "CREATE MATERIALIZED VIEW wordy AUTOINDEX AS SELECT _key, blurb FROM tales WHERE n >= 2"),
    ("sql", "CREATE MATERIALIZED VIEW gone AS SELECT * FROM tales WHERE n = 1"),
    ("sql", "DROP TABLE gone"),
    # Document statements: each is one frame in the log, so a crash keeps all of it or
    # none; vectors reach their files only once that frame is durable.
    ("sql", "INSERT INTO items (_key, n, iv) VALUES ('i1', 1, [1, 0])"),
    ("sql", "INSERT INTO items (_key, n, iv) VALUES ('i2', 2, [0, 1]), ('i3', 3, [1, 1]), "
            "('i1', 10, [2, 0])"),
    ("sql", "UPDATE items SET n = 20, tag = 'x' WHERE n >= 2"),
    ("sql", "SET WAL_MODE = logical"),
    ("sql", "UPDATE items SET tag = 'y' WHERE n = 20"),
    ("sql", "SET WAL_MODE = physical"),
    ("sql", "UPDATE items SET iv = [5, 5] WHERE n >= 10"),
    ("txn", ["INSERT INTO items (_key, n) VALUES ('i4', 4), ('i5', 5)",
             "UPDATE items SET n = 40 WHERE _key = 'i4'",
             "INSERT INTO items (_key, iv) VALUES ('i5', [3, 3])"]),
    ("failing_txn", ["INSERT INTO items (_key, n, iv) VALUES ('i6', 6, [6, 6])",
                     "UPDATE items SET n = 0",
                     "DROP TABLE no_such_table"]),
    # Transactions whose frames go to the log in several writes while their statements still
    # run: a crash between those writes, or in the cut-back of the one that fails, must leave
    # nothing of either.
    ("txn", WIDE_TXN),
    ("failing_txn", WIDE_FAILING_TXN),
    # A BM25-indexed table written by transactions whose statements query it between writes
    # (the query sees the earlier writes' text), with removals of rows that hold vectors and
    # catalog statements. After the checkpoint the log changes no document outside them, so
    # an open would trust the BM25 files if they held what the log has not committed.
    ("sql", "CREATE TABLE docs (body TEXT, dv VECTOR)"),
    ("sql", "INSERT INTO docs (_key, body, dv) VALUES ('d1', 'red fox', [1, 0]), "
            "('d2', 'blue whale', [0, 1]), ('d3', 'fox trot', [1, 1])"),
    ("sql", "CREATE INDEX ON docs USING bm25 (body)"),
    ("compact",),
    ("txn", ["INSERT INTO docs (_key, body) VALUES ('d4', 'grey fox')",
             "UPDATE docs SET seen = 1 WHERE BM25(body, 'fox') > 0",
             "DELETE FROM docs WHERE _key = 'd2'",
             "CREATE INDEX ON docs USING btree (seen)",
             "INSERT INTO docs (_key, body) VALUES ('d5', 'fox den')"]),
    ("failing_txn", ["INSERT INTO docs (_key, body) VALUES ('d6', 'fox cub')",
                     "UPDATE docs SET body = 'gone' WHERE BM25(body, 'fox') > 0",
                     "DELETE FROM docs WHERE _key = 'd1'",
                     "DROP INDEX ON docs USING bm25 (body)",
                     "CREATE TABLE extra (x TEXT)",
                     "DROP TABLE docs",
                     "DROP TABLE no_such_table"]),
]


def steps(op):
    """The effects of one call that may survive a crash on their own, in log order: a batch
    is logged as one frame per item and a crash can keep any prefix of them."""
    kind = op[0]
    if kind == "compact":
        return []
    if kind == "put_many":
        return [("put", slug, doc) for slug, doc in op[1]]
    if kind == "link_many":
        return [("link",) + edge for edge in op[1]]
    if kind == "failing_txn":
        return []  # all or nothing, and it fails
    return [op]  # a transaction comes back whole or not at all


def apply(db, op):
    kind = op[0]
    if kind == "put":
        db.put(op[1], json.dumps(op[2]))
    elif kind == "put_many":
        db.put_many([(slug, json.dumps(doc)) for slug, doc in op[1]])
    elif kind == "remove":
        db.remove(op[1])
    elif kind == "link":
        db.link(op[1], op[2], op[3])
    elif kind == "link_meta":
        db.link_meta(op[1], op[2], op[3], json.dumps(op[4]))
    elif kind == "link_many":
        db.link_many(op[1])
    elif kind == "unlink":
        db.unlink(op[1], op[2], op[3])
    elif kind == "put_vector":
        db.put_vector(op[1], op[2], op[3])
    elif kind == "compact":
        db.compact()
    elif kind == "sql":
        db.execute(op[1])
    elif kind in ("txn", "failing_txn"):
        db.execute("BEGIN")
        for sql in op[1]:
            db.execute(sql)
        if kind == "txn":
            db.execute("COMMIT")
        else:
            try:
                db.execute("COMMIT")
            except OSError:
                pass
            else:
                raise AssertionError("the failing transaction committed")
    else:
        raise ValueError(kind)


# The views the workload defines, whose definitions a state compares.
VIEWS = ("board", "wordy", "gone")


# Written into a traced run's list of crash points where the paged run reopens paged: every
# point before it is one the plain run reaches in the same way.
PAGED_MARK = "workload.paged"


def main(path, ack_path):
    from quorvel import DB

    ack = os.open(ack_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    db = DB(path)
    os.write(ack, b"open\n")
    # With QV_WORKLOAD_PAGED set, the database is opened paged once the first checkpoint has
    # written topology files, so that the later checkpoints are those of a paged database.
    reopen_paged = bool(os.environ.get("QV_WORKLOAD_PAGED"))
    for i, op in enumerate(OPS):
        apply(db, op)
        if reopen_paged and op[0] == "compact":
            if trace := os.environ.get("QV_CRASH_TRACE"):
                with open(trace, "a") as f:
                    f.write(PAGED_MARK + "\n")
            db.close()
            db = DB.open_paged(path)
            reopen_paged = False
        os.write(ack, f"{i}\n".encode())
    db.close()
    os.write(ack, b"closed\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
