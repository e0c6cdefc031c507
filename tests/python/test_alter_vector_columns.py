"""RENAME COLUMN and DROP COLUMN of a declared VECTOR column: the table's vectors (and their
HNSW graph) follow the column, while other collections' vectors under the same field name
stay where they are; on every road a user opens the database by."""
import random

import pytest

from quorvel import DB
from roads import on_every_road

DOCS = {"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0], "c": [0.0, 0.0, 1.0]}
# Another collection's vectors under the same field name: no ALTER of docs may touch them.
NOTES = {"n1": [0.9, 0.1, 0.0], "n2": [0.1, 0.9, 0.0]}


def keys(db, sql, params=None):
    return [h.slug for h in db.query(sql, params or [])]


def load(db):
    db.execute("CREATE TABLE docs (title TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    for k, v in DOCS.items():
        db.execute("INSERT INTO docs (_key, title, emb) VALUES ($1, $2, $3)", [k, k.upper(), v])
    for k, v in NOTES.items():
        db.put(f"notes/{k}", '{"_collection": "notes"}')
        db.put_vector(f"notes/{k}", "emb", v)


def notes_untouched(db, road):
    for k, v in NOTES.items():
        assert db.get_vector(f"notes/{k}", "emb") == pytest.approx(v), road
    assert keys(db, "SELECT * FROM notes WHERE VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 1)") == \
        ["notes/n1"], road


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_rename_column_moves_the_tables_vectors(tmp_path, compact_between):
    def change(db):
        assert db.execute("ALTER TABLE docs RENAME COLUMN emb TO vec") == 3
        # A row written afterwards lands under the new name alone.
        db.execute("INSERT INTO docs (_key, vec) VALUES ('d', [0.5, 0.5, 0.0])")

    def check(db, road):
        expected = dict(DOCS, d=[0.5, 0.5, 0.0])
        for k, v in expected.items():
            assert db.get_vector(f"docs/{k}", "vec") == pytest.approx(v), road
            assert db.get_vector(f"docs/{k}", "emb") is None, road
        assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(vec, [0.0, 1.0, 0.1], 2)") == \
            ["docs/b", "docs/d"], road
        assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.0, 1.0, 0.1], 2)") == [], road
        assert keys(db, "SELECT * FROM docs ORDER BY vec <-> [0.0, 0.0, 1.0] LIMIT 1") == \
            ["docs/c"], road
        rows = {h.slug: h.payload for h in db.query("SELECT vec FROM docs WHERE _key = 'a'")}
        assert rows == {"docs/a": '{"vec":[1.0,0.0,0.0]}'}, road
        notes_untouched(db, road)

    on_every_road(tmp_path, load, change, check, compact_between)


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_drop_column_removes_the_tables_vectors_only(tmp_path, compact_between):
    def change(db):
        assert db.execute("ALTER TABLE docs DROP COLUMN emb") == 3

    def check(db, road):
        for k in DOCS:
            assert db.get_vector(f"docs/{k}", "emb") is None, road
        assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 3)") == [], road
        assert sorted(keys(db, "SELECT * FROM docs")) == ["docs/a", "docs/b", "docs/c"], road
        notes_untouched(db, road)

    on_every_road(tmp_path, load, change, check, compact_between)


def test_rename_back_and_forth_and_readd_after_drop():
    db = DB()
    load(db)
    assert db.execute("ALTER TABLE docs RENAME COLUMN emb TO vec") == 3
    assert db.execute("ALTER TABLE docs RENAME COLUMN vec TO emb") == 3
    assert db.get_vector("docs/a", "emb") == [1.0, 0.0, 0.0]
    assert db.get_vector("docs/a", "vec") is None
    assert db.execute("ALTER TABLE docs DROP COLUMN emb") == 3
    db.execute("ALTER TABLE docs ADD COLUMN emb VECTOR")
    # The dropped vectors do not come back with a column of the same name.
    assert db.get_vector("docs/a", "emb") is None
    db.execute("INSERT INTO docs (_key, emb) VALUES ('e', [1.0, 1.0, 0.0])")
    assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [1.0, 0.0, 0.0], 3)") == ["docs/e"]
    notes_untouched(db, "live")


def test_rename_onto_a_field_holding_other_lengths_is_refused_and_changes_nothing(tmp_path):
    with DB(str(tmp_path / "db")) as db:
        load(db)
        db.put_vector("elsewhere/x", "vec", [1.0, 2.0])  # two components; docs' have three
        with pytest.raises(OSError, match="vec"):
            db.execute("ALTER TABLE docs RENAME COLUMN emb TO vec")
        assert "emb VECTOR" in db.schema_ddl("docs")
        assert db.get_vector("docs/a", "emb") == [1.0, 0.0, 0.0]
        assert db.get_vector("docs/a", "vec") is None
    with DB(str(tmp_path / "db")) as db:
        assert "emb VECTOR" in db.schema_ddl("docs")
        assert db.get_vector("docs/a", "emb") == [1.0, 0.0, 0.0]


def test_inside_a_transaction_the_rows_vectors_follow_and_a_failed_commit_takes_them_back(tmp_path):
    with DB(str(tmp_path / "db")) as db:
        load(db)
        db.execute("BEGIN")
        db.execute("INSERT INTO docs (_key, emb) VALUES ('t', [0.0, 0.5, 0.5])")
        db.execute("ALTER TABLE docs RENAME COLUMN emb TO vec")
        assert db.execute("COMMIT") == 5
        assert db.get_vector("docs/t", "vec") == [0.0, 0.5, 0.5]
        assert db.get_vector("docs/t", "emb") is None
        assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(vec, [0.0, 0.5, 0.5], 1)") == \
            ["docs/t"]

        db.execute("BEGIN")
        db.execute("ALTER TABLE docs RENAME COLUMN vec TO emb")
        db.execute("ALTER TABLE docs DROP COLUMN emb")
        db.execute("DROP TABLE nope")
        with pytest.raises(OSError):
            db.execute("COMMIT")
        assert db.get_vector("docs/a", "vec") == [1.0, 0.0, 0.0]
        assert db.get_vector("docs/a", "emb") is None
        assert keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(vec, [1.0, 0.0, 0.1], 1)") == \
            ["docs/a"]
        notes_untouched(db, "after the failed commit")
    with DB(str(tmp_path / "db")) as db:
        assert db.get_vector("docs/t", "vec") == [0.0, 0.5, 0.5]
        assert db.get_vector("docs/a", "emb") is None
        notes_untouched(db, "reopen")


@pytest.mark.parametrize("shared", [False, True], ids=["whole field", "shared field"])
def test_the_graph_answers_for_the_new_name_at_a_size_where_it_is_searched(tmp_path, shared):
    """Past the sizes ranked exactly the field's graph answers: each stored vector, asked
    for, is its own nearest. Whether the table's vectors are the whole field (its graph
    moves with them) or share it with another collection (both graphs are built again)."""
    rng = random.Random(7)
    vectors = {f"r{i}": [rng.uniform(-1, 1) for _ in range(8)] for i in range(4500)}
    probes = rng.sample(sorted(vectors), 20)

    def load_many(db):
        db.execute("CREATE TABLE docs (emb VECTOR)")
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        db.begin_bulk()
        for k, v in vectors.items():
            db.put(f"docs/{k}", '{"_collection": "docs"}')
            db.put_vector(f"docs/{k}", "emb", v)
        db.end_bulk()
        if shared:
            db.put("notes/n", '{"_collection": "notes"}')
            db.put_vector("notes/n", "emb", [0.0] * 8)

    def change(db):
        assert db.execute("ALTER TABLE docs RENAME COLUMN emb TO vec") == len(vectors)

    def check(db, road):
        assert db.memory_report()["hnsw_graph (fat)"] > 0, road
        for k in probes:
            got = keys(db, "SELECT * FROM docs WHERE VECTOR_NEAR(vec, $1, 1)", [vectors[k]])
            assert got == [f"docs/{k}"], road
        assert keys(db, "SELECT * FROM notes WHERE VECTOR_NEAR(emb, $1, 1)", [[0.0] * 8]) == \
            (["notes/n"] if shared else []), road

    on_every_road(tmp_path, load_many, change, check, compact_between=True)
