"""Linking, unlinking and updating edges, their metadata, and the edge listings."""
import inspect
import json
import pathlib
import shlex
import subprocess

import pytest

import quorvel
from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def put(db, slug, collection=None):
    body = {} if collection is None else {"_collection": collection}
    db.put(slug, json.dumps(body))


def out(db, key):
    return [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from(key)]


def into(db, key):
    return [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in db.edges_to(key)]


@pytest.fixture
def ab(db):
    put(db, "a", "people")
    put(db, "b", "people")
    put(db, "c", "places")
    return db


def test_parallel_edges_and_unlink_removing_all_of_them(ab):
    ab.link("a", "b", "knows")
    ab.link("a", "b", "knows")
    ab.link("a", "b", "likes")
    assert out(ab, "a") == [("a", "b", "knows", None)] * 2 + [("a", "b", "likes", None)]
    assert into(ab, "b") == [("a", "b", "knows", None)] * 2 + [("a", "b", "likes", None)]
    assert ab.edge_count() == 3
    ab.unlink("a", "b", "knows")
    assert out(ab, "a") == [("a", "b", "likes", None)]
    assert into(ab, "b") == [("a", "b", "likes", None)]
    ab.unlink("a", "b", "nothing")  # no such edge: nothing changes
    ab.unlink("zz", "b", "likes")
    assert ab.edge_count() == 1


def test_edges_to_slugs_without_documents(ab):
    ab.link("ghost", "nobody", "t")
    ab.link("a", "nobody", "t")
    assert out(ab, "a") == [("a", None, "t", None)]
    assert into(ab, "nobody") == [(None, "nobody", "t", None), ("a", "nobody", "t", None)]
    assert out(ab, "never") == []
    assert out(ab, "nobody") == []  # only a target
    ab.link("a", "a", "self")
    assert ("a", "a", "self", None) in out(ab, "a")
    assert into(ab, "a") == [("a", "a", "self", None)]
    ab.link("a", "b", "")  # the empty text is a type too
    assert out(ab, "a")[-1] == ("a", "b", "", None)


@pytest.mark.parametrize(
    "meta, shown",
    [
        ('{"w": 2, "a": "x"}', '{"a":"x","w":2}'),
        ('{"w": 2.0, "ok": true, "tag": "t"}', '{"ok":true,"tag":"t","w":2}'),
        ('{"w": 2.5, "n": -4, "big": 9007199254740992}',
         '{"big":9007199254740992,"n":-4,"w":2.5}'),
        ('{"nested": {"z": 1, "a": [1, null]}}', '{"nested":{"a":[1,null],"z":1}}'),
        ("{}", None),
        ("null", None),
        ("[1, 2]", None),
        ("7", None),
        ('"text"', None),
        ('{"_key": 5}', '{"_key":5}'),
    ],
)
def test_metadata_is_merged_from_columns_and_json(ab, meta, shown):
    ab.link_meta("a", "b", "rel", meta)
    assert out(ab, "a") == [("a", "b", "rel", shown)]
    assert into(ab, "b") == [("a", "b", "rel", shown)]


@pytest.mark.parametrize("bad", ["{", "", '{"a":1} x', "{'a':1}"])
def test_link_meta_refuses_text_that_is_not_json(ab, bad):
    with pytest.raises(OSError) as err:
        ab.link_meta("a", "b", "rel", bad)
    assert type(err.value) is OSError and err.value.errno is None
    assert ab.edge_count() == 0
    assert ab.edge_types_from_collection("people") == []


def test_link_meta_error_text_is_the_json_readers():
    d = DB()
    with pytest.raises(OSError, match=r"^EOF while parsing an object at line 1 column 1$"):
        d.link_meta("a", "b", "rel", "{")


def test_keyed_link_meta_replaces_the_metadata_of_its_edge(ab):
    ab.link_meta("a", "b", "rel", '{"_key": "k1", "w": 1, "old": 5, "s": "first"}')
    ab.link_meta("a", "c", "rel", '{"_key": "k1", "w": 2, "s": "second"}')
    # One edge: the first call's target, the second call's metadata; "old" is gone.
    assert out(ab, "a") == [("a", "b", "rel", '{"_key":"k1","s":"second","w":2}')]
    assert into(ab, "c") == []
    # Another key, another type or another source adds an edge.
    ab.link_meta("a", "c", "rel", '{"_key": "k2"}')
    ab.link_meta("a", "c", "other", '{"_key": "k1"}')
    ab.link_meta("b", "c", "rel", '{"_key": "k1"}')
    assert ab.edge_count() == 4
    # A key that is not a string does not key the edge.
    ab.link_meta("c", "a", "rel", '{"_key": 1}')
    ab.link_meta("c", "a", "rel", '{"_key": 1}')
    assert len(out(ab, "c")) == 2


def test_unlink_keeps_the_keys_of_edges_it_does_not_remove(ab):
    ab.link_meta("a", "c", "rel", '{"_key": "k", "v": 1}')
    ab.link("a", "b", "rel")
    ab.unlink("a", "b", "rel")
    # The keyed edge to c survives, and a later link_meta with its key still replaces it.
    ab.link_meta("a", "c", "rel", '{"_key": "k", "v": 2}')
    assert out(ab, "a") == [("a", "c", "rel", '{"_key":"k","v":2}')]
    # Removing the keyed edge itself frees the key: the next one adds a new edge.
    ab.unlink("a", "c", "rel")
    ab.link_meta("a", "c", "rel", '{"_key": "k", "v": 3}')
    assert out(ab, "a") == [("a", "c", "rel", '{"_key":"k","v":3}')]


def test_link_many_links_every_triple_in_order(ab):
    assert ab.link_many([("a", "b", "t"), ("a", "c", "t")]) is None
    ab.link_many((("b", "c", "u"),))
    ab.link_many([])
    assert out(ab, "a") == [("a", "b", "t", None), ("a", "c", "t", None)]
    assert out(ab, "b") == [("b", "c", "u", None)]
    ab.begin_bulk()
    ab.link_many([("c", "a", "t")])
    ab.link("c", "b", "t")  # bulk mode was ended by link_many
    assert ab.edge_count() == 5


@pytest.mark.parametrize(
    "edges, exc, text",
    [
        ([("a", "b", "t"), ["a", "b", "t"]], TypeError,
         "argument 'edges': 'list' object cannot be converted to 'tuple'"),
        ("abc", TypeError, "argument 'edges': a str cannot be taken as a list"),
        ([("a", "b", "t"), ("a", "b")], ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        ([("a", "b", 3)], TypeError, "argument 'edges': 'int' object cannot be converted to 'str'"),
        (5, TypeError, "argument 'edges': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_link_many_converts_everything_before_linking(ab, edges, exc, text):
    with pytest.raises(exc) as err:
        ab.link_many(edges)
    assert str(err.value) == text
    assert ab.edge_count() == 0


def test_unlink_where_counts_and_removes_matching_edges(ab):
    ab.link_meta("a", "b", "r", '{"w": 3.0, "tag": "x"}')
    ab.link_meta("a", "b", "r", '{"w": 3, "tag": "y"}')
    ab.link_meta("a", "b", "r", '{"w": "3"}')
    ab.link("a", "b", "r")
    assert ab.unlink_where("a", "b", "r", '{"w": 4}') == 0
    assert ab.unlink_where("a", "c", "r", "{}") == 0
    assert ab.unlink_where("a", "b", "r", '{"w": 3, "tag": "y"}') == 1
    assert [h.meta_json for h in ab.edges_from("a")] == ['{"tag":"x","w":3}', '{"w":"3"}', None]
    assert [h.meta_json for h in ab.edges_to("b")] == ['{"tag":"x","w":3}', '{"w":"3"}', None]
    assert ab.unlink_where("a", "b", "r", '{"w": 3}') == 1  # 3.0 matches 3, "3" does not
    assert ab.unlink_where("a", "b", "r", "{}") == 2  # the edge without metadata counts
    assert ab.edge_count() == 0


def test_update_edge_counts_and_assigns(ab):
    ab.link_meta("a", "b", "r", '{"w": 1, "tag": "x"}')
    ab.link_meta("a", "b", "r", '{"w": 2}')
    ab.link("a", "b", "r")  # no metadata: never updated
    ab.link_meta("a", "b", "arr", "[1]")
    assert ab.update_edge("a", "b", "r", '{"w": 9}', '{"w": 5}') == 0
    assert ab.update_edge("a", "b", "r", '{"w": 1}', '{"w": 1.5, "ok": false}') == 1
    assert ab.update_edge("a", "b", "r", "{}", '{"note": "n"}') == 2
    assert [h.meta_json for h in ab.edges_from("a")][:3] == [
        '{"note":"n","ok":false,"tag":"x","w":1.5}',
        '{"note":"n","w":2}',
        None,
    ]
    # A stored value that is not an object becomes an object of the assignments.
    assert ab.update_edge("a", "b", "arr", "{}", '{"s": "v", "n": 1}') == 1
    assert [h.meta_json for h in ab.edges_from("a")][3] == '{"n":1,"s":"v"}'
    assert ab.update_edge("a", "b", "r", "{}", "{}") == 2


def test_update_edge_moves_a_number_assigned_a_text_out_of_its_column(ab):
    ab.link_meta("a", "b", "r", '{"w": 1, "k": 7}')
    assert ab.update_edge("a", "b", "r", "{}", '{"w": "heavy"}') == 1
    assert out(ab, "a")[0][3] == '{"k":7,"w":"heavy"}'
    assert ab.update_edge("a", "b", "r", '{"w": "heavy"}', '{"w": 4}') == 1
    assert out(ab, "a")[0][3] == '{"k":7,"w":4}'
    assert ab.unlink_where("a", "b", "r", '{"w": 4, "k": 7}') == 1


@pytest.mark.parametrize(
    "props, sets, text",
    [
        ("[1]", "{}", "props_json must be a JSON object"),
        ("7", "{}", "props_json must be a JSON object"),
        ("{", "{}", "EOF while parsing an object at line 1 column 1"),
        ("{}", "[1]", "sets_json must be a JSON object"),
        ("{}", "", "EOF while parsing a value at line 1 column 0"),
    ],
)
def test_update_edge_and_unlink_where_refuse_texts_that_are_not_objects(ab, props, sets, text):
    ab.link_meta("a", "b", "r", '{"w": 1}')
    with pytest.raises(OSError) as err:
        ab.update_edge("a", "b", "r", props, sets)
    assert str(err.value) == text
    if props != "{}":
        with pytest.raises(OSError) as err:
            ab.unlink_where("a", "b", "r", props)
        assert str(err.value) == text
    assert out(ab, "a") == [("a", "b", "r", '{"w":1}')]


def test_removing_a_document_removes_its_edges(ab):
    ab.link("a", "b", "t")
    ab.link("b", "a", "t")
    ab.link("b", "b", "loop")
    ab.link("a", "c", "t")
    ab.link("c", "a", "t")
    ab.remove("b")
    assert out(ab, "a") == [("a", "c", "t", None)]
    assert into(ab, "a") == [("c", "a", "t", None)]
    assert out(ab, "b") == [] and into(ab, "b") == []
    assert ab.edge_count() == 2
    ab.remove("nothing")
    assert ab.edge_count() == 2


def test_edges_between_collections(ab):
    put(ab, "d", "")
    ab.link_meta("a", "c", "visits", '{"n": 1}')
    ab.link("a", "b", "knows")
    ab.link("a", "d", "visits")  # empty collection
    ab.link("a", "ghost", "visits")  # no document
    ab.link("c", "a", "near")
    hits = ab.edges_between("people", "places")
    assert [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in hits] == [
        ("a", "c", "visits", '{"n":1}')
    ]
    assert [h.to_slug for h in ab.edges_between("people", "people")] == ["b"]
    assert ab.edges_between("places", "nowhere") == []


def test_edge_schema_and_edge_types(db):
    assert db.edge_schema() == []
    for s, c in [("p1", "people"), ("p2", "people"), ("x", "places"), ("n", None)]:
        put(db, s, c)
    db.link("p1", "x", "visits")
    db.link("p2", "x", "visits")
    db.link("p1", "p2", "knows")
    db.link("x", "p1", "Has")
    db.link("p1", "n", "ignored")  # target without collection
    assert db.edge_schema() == [
        ("people", "knows", "people"),
        ("people", "visits", "places"),
        ("places", "Has", "people"),
    ]
    assert db.edge_types_from_collection("people") == ["ignored", "knows", "visits"]
    assert db.edge_types_from_collection("places") == ["Has"]
    assert db.edge_types_from_collection("none") == []


def built_node_sizes(tmp_path):
    """sizeof a Node and of a slot of the node map (the id beside it), as the module's build
    compiles them: a small program built with the compiler and flags that built the report,
    taken from the build's compile commands (the repository's sources and `c++` when the
    module was built elsewhere)."""
    repo = pathlib.Path(__file__).resolve().parents[2]
    probe = tmp_path / "sizes.cpp"
    probe.write_text('#include <cstdint>\n#include <cstdio>\n#include <utility>\n'
                     '#include "core/node.h"\n'
                     'int main() { std::printf("%zu %zu", sizeof(qv::Node), '
                     'sizeof(std::pair<const std::uint64_t, qv::Node>)); }\n')
    commands = pathlib.Path(quorvel.__file__).resolve().parents[1] / "compile_commands.json"
    entries = [e for e in json.loads(commands.read_text()) if e["file"].endswith("db_memory.cpp")] \
        if commands.exists() else []
    if entries:
        words, cwd, flags = shlex.split(entries[0]["command"]), entries[0]["directory"], []
        skip = False
        for w in words[1:]:
            if skip or w in ("-o", "-c"):
                skip = not skip
                continue
            flags.append(w)
        compiler = [words[0]] + flags
    else:
        compiler, cwd = ["c++", "-std=c++23", f"-I{repo / 'src'}"], None
    subprocess.run(compiler + [str(probe), "-o", str(tmp_path / "sizes")], cwd=cwd, check=True)
    node, slot = subprocess.run([str(tmp_path / "sizes")], capture_output=True, text=True,
                                check=True).stdout.split()
    return int(node), int(slot)


def test_memory_report_and_collection_names(db, tmp_path):
    # The node figures are the build's own sizes, not numbers written down once (72 and 80
    # were, where a Node is 88 bytes).
    node, slot = built_node_sizes(tmp_path)
    rep = db.memory_report()
    assert set(rep) == {
        "nodes.map (NodeData inline)",
        "nodes.strings (slug+collection heap)",
        "collections",
        "vector_store (id index + mmap)",
        "hnsw_graph (fat)",
        "int8_codes (fat)",
        "compact_index (disk-first CSR)",
        "bm25_index (in-RAM postings)",
        "edge_adjacency",
        "_sizeof NodeData",
    }
    assert rep["_sizeof NodeData"] == node
    assert rep["nodes.map (NodeData inline)"] == 0
    assert rep["nodes.strings (slug+collection heap)"] == 0
    assert rep["edge_adjacency"] == 0
    assert db.collection_names() == []
    for s, c in [("1", "b"), ("2", "a"), ("3", "b"), ("4", None), ("5", "ab")]:
        put(db, s, c)
    db.link("1", "2", "t")
    rep = db.memory_report()
    assert rep["nodes.map (NodeData inline)"] % slot == 0
    assert rep["nodes.map (NodeData inline)"] >= slot * 5
    assert rep["nodes.strings (slug+collection heap)"] > 0
    assert rep["edge_adjacency"] >= 2 * (24 + 32)
    assert db.collection_names() == ["a", "ab", "b"]


CLOSED_CALLS = [
    ("link", ("a", "b", "t")),
    ("unlink", ("a", "b", "t")),
    ("link_meta", ("a", "b", "t", "{}")),
    ("link_many", ([("a", "b", "t")],)),
    ("unlink_where", ("a", "b", "t", "{}")),
    ("update_edge", ("a", "b", "t", "{}", "{}")),
    ("edges_from", ("a",)),
    ("edges_to", ("a",)),
    ("edges_between", ("a", "b")),
    ("edge_count", ()),
    ("edge_schema", ()),
    ("edge_types_from_collection", ("a",)),
    ("memory_report", ()),
    ("collection_names", ()),
]


@pytest.mark.parametrize("name, args", CLOSED_CALLS)
def test_methods_on_a_closed_db_raise(name, args):
    d = DB()
    d.close()
    with pytest.raises(OSError, match="^DB is closed$"):
        getattr(d, name)(*args)


def test_conversion_errors_win_over_the_closed_state():
    d = DB()
    d.close()
    with pytest.raises(TypeError, match="^argument 'edges': "):
        d.link_many([["a", "b", "t"]])
    with pytest.raises(TypeError, match="^argument 'edge_type': "):
        d.link("a", "b", 1)


def test_keyword_arguments_and_signatures(db):
    db.link_meta(**{"from": "a", "to": "b", "edge_type": "t", "meta_json": '{"w":1}'})
    assert db.update_edge(**{"from": "a", "to": "b", "edge_type": "t", "props_json": "{}",
                             "sets_json": '{"w":2}'}) == 1
    assert db.edges_from(key="a")[0].meta_json == '{"w":2}'
    assert db.edges_between(from_collection="p", to_collection="q") == []
    # `from` is a Python keyword, which inspect cannot read as a name: the signature shows
    # the parameter positional-only, while the keyword above is still accepted.
    assert DB.link.__text_signature__ == "($self, from_, /, to, edge_type)"
    assert str(inspect.signature(db.update_edge)) == (
        "(from_, /, to, edge_type, props_json, sets_json)")
    assert DB.edge_count.__doc__ == "Total number of edges."
    with pytest.raises(TypeError, match=r"^DB.unlink\(\) missing 1 required positional"):
        db.unlink("a", "b")
