"""The README's code runs as written: the quickstart block, and every line of "SQL at a
glance", taken from the README itself so that the text cannot drift from the system."""
import json
import pathlib
import re

import pytest

from quorvel import DB

README = (pathlib.Path(__file__).parents[2] / "README.md").read_text()


def section(title):
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", README, re.S | re.M)
    assert m, f"README has no section '{title}'"
    return m.group(1)


def blocks(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```", text, re.S | re.M)


def statements(block):
    """One statement per line; a line that starts with blanks continues the one above."""
    out = []
    for line in block.splitlines():
        if not line.strip() or line.startswith("--"):
            continue
        if line[0].isspace() and out:
            out[-1] += " " + line.strip()
        else:
            out.append(line.strip())
    return out


def test_quickstart_runs(tmp_path, monkeypatch):
    (code,) = blocks(section("Quickstart"), "python")
    monkeypatch.chdir(tmp_path)  # it writes ./data
    exec(compile(code, "README quickstart", "exec"), {})
    assert (tmp_path / "data" / "wal.log").exists()


def glance():
    text = section("SQL at a glance")
    (setup,) = blocks(text, "python")
    sql = [s for b in blocks(text, "sql") for s in statements(b)]
    return setup, sql


def test_sql_at_a_glance_has_lines():
    _, sql = glance()
    assert len(sql) > 40


def test_sql_at_a_glance_runs_in_order():
    setup, sql = glance()
    scope = {}
    exec(compile(setup, "README SQL at a glance", "exec"), scope)
    db = scope["db"]
    try:
        for line in sql:
            word = line.split(None, 1)[0].upper()
            try:
                if word == "SELECT":
                    # Each example reads something of the example data: an empty answer
                    # means the line and the data no longer agree.
                    assert db.query(line), f"no rows: {line}"
                elif word == "SHOW":
                    assert db.show(line), f"no rows: {line}"
                else:
                    db.execute(line)
            except OSError as e:
                pytest.fail(f"{line}\n  -> {e}")
    finally:
        db.close()


@pytest.fixture
def glance_db():
    setup, _ = glance()
    scope = {}
    exec(compile(setup, "README SQL at a glance", "exec"), scope)
    yield scope["db"]
    scope["db"].close()


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def test_what_surprises_newcomers_holds(glance_db):
    # The claims of the reference's list, on its own data.
    db = glance_db
    # Scores descend unless ASC is written; a plain field ascends; <-> is nearest first.
    q = "SELECT name FROM people ORDER BY VECTOR_L2(emb, [1.0, 0.0])"
    far_first, near_first = slugs(db, q), slugs(db, q + " ASC")
    assert far_first == near_first[::-1] and len(set(far_first)) == 3
    assert slugs(db, "SELECT name FROM people ORDER BY emb <-> [1.0, 0.0]") == near_first
    by_name = [json.loads(h.payload)["name"] for h in db.query(
        "SELECT name FROM people ORDER BY name")]
    assert by_name == sorted(by_name)
    # 1e5 is refused wherever a number stands.
    for sql in ["SELECT * FROM people WHERE age < 1e5", "SELECT * FROM people LIMIT 1e5"]:
        with pytest.raises(OSError, match="e5"):
            db.query(sql)
    for sql in ["UPDATE people SET age = 1e5", "INSERT INTO people (_key, age) VALUES ('x', 1e5)"]:
        with pytest.raises(OSError, match="e5"):
            db.execute(sql)
    # LIKE is containment, with or without the % at the ends; _ is an ordinary character.
    for pattern in ["na", "na%", "%na%"]:
        assert slugs(db, f"SELECT * FROM people WHERE name LIKE '{pattern}'") == ["people/ana"]
    assert slugs(db, "SELECT * FROM people WHERE name LIKE 'A_a'") == []
    # A first node with a name and no label is the document of that slug.
    assert slugs(db, "SELECT b.name FROM MATCH (a)-[:knows]->(b)") == []
    # SQL writes inside BEGIN wait for COMMIT; put and link do not, and stay after ROLLBACK.
    db.execute("BEGIN")
    assert db.execute("UPDATE people SET age = 1 WHERE _key = 'ana'") == 0
    db.put("people/dee", '{"_collection":"people","name":"Dee"}')
    db.link("people/dee", "people/ana", "knows")
    assert slugs(db, "SELECT * FROM people WHERE age = 1") == []
    db.execute("ROLLBACK")
    assert slugs(db, "SELECT * FROM people WHERE age = 1") == []
    assert db.contains("people/dee") and len(db.edges_from("people/dee")) == 1


def test_the_examples_table_lists_every_example():
    listed = set(re.findall(r"^\| `(\w+\.py)` \|", section("Examples"), re.M))
    present = {p.name for p in (pathlib.Path(__file__).parents[2] / "examples").glob("*.py")}
    assert listed == present
