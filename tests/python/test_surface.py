"""What a user sees of the module before calling anything: every method's signature and
docstring, the class docstrings, and calls through the class with a foreign receiver."""
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

from quorvel import DB, EdgeHit, Hit, PreparedQuery

# name -> (text signature, docstring text after the signature header; None for no text)
METHODS = {
    "put_vector": (
        "($self, key, field, data)",
        "Store a vector under a named field of a node.",
    ),
    "get_vector": (
        "($self, key, field)",
        "Retrieve the stored vector for a node's field, or ``None``.",
    ),
    "set_hnsw_ef_search": (
        "($self, ef=None)",
        "Override HNSW search breadth (``ef_search``). Higher = better recall,\n"
        "slower queries. ``None`` restores the per-query default.",
    ),
    "open_read_only": (
        "(path)",
        "Open an existing database read-only (no lock contention with a writer).",
    ),
    "open_paged": (
        "(path)",
        "Open an existing database in paged mode: identity and topology are\n"
        "served from memory-mapped files, so open time and resident memory stay\n"
        "small regardless of database size. Read-heavy workloads only.",
    ),
    "open_s3": (
        "(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
        "endpoint=None, allow_http=False)",
        "Open a read-only database backed by S3.\n\n"
        "Payloads are fetched on demand via S3 ``GET_RANGE`` and cached in an\n"
        "LRU cache bounded by ``cache_budget_bytes``.\n\n"
        "If ``cache_dir`` is provided, evicted blocks are spilled to disk\n"
        "(bounded by ``cache_budget_bytes``). Otherwise blocks are cached in\n"
        "RAM only.\n\n"
        "Args:\n"
        "    url: S3 URL, e.g. ``\"s3://bucket/prefix\"``.\n"
        "    access_key_id: AWS access key.\n"
        "    secret_access_key: AWS secret key.\n"
        "    region: AWS region, e.g. ``\"ap-southeast-1\"``.\n"
        "    cache_budget_bytes: Cache size in bytes (RAM or disk depending on ``cache_dir``).\n"
        "    cache_dir (str, optional): Directory for disk-backed block cache.\n"
        "    endpoint (str, optional): Custom S3 endpoint (for MinIO, R2, etc.).\n"
        "    allow_http (bool): Allow plain HTTP connections. Default ``False``.\n\n"
        "Example::\n\n"
        "    # RAM cache (256 MB)\n"
        "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIAEXAMPLEKEYID\", \"example-secret\",\n"
        "                    \"us-east-1\", cache_budget_bytes=256 * 1024 * 1024)\n\n"
        "    # Disk cache (10 GB)\n"
        "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIAEXAMPLEKEYID\", \"example-secret\",\n"
        "                    \"us-east-1\", cache_budget_bytes=10 * 1024**3,\n"
        "                    cache_dir=\"/tmp/quorvel-cache\")",
    ),
    "put": (
        "($self, key, json)",
        "Store a node: a JSON object under a slug such as ``\"students/ali\"``.\n"
        "Its ``_collection`` member places it in a collection for SQL; ``_id``, the time\n"
        "stamps and (when absent) ``_key`` are added.",
    ),
    "get": ("($self, key)", "Retrieve a node's raw JSON string, or ``None``."),
    "remove": ("($self, key)", "Delete a node (and its edges)."),
    "contains": ("($self, key)", "Return ``True`` if the node exists."),
    "put_many": (
        "($self, pairs)",
        "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
        "One disk sync for the whole batch \u2014 the fast path for bulk loads.",
    ),
    "begin_bulk": (
        "($self)",
        "Begin a bulk-load scope: defers the per-write disk sync until\n"
        ":meth:`end_bulk`. Wrap large streams of ``put`` / ``put_vector`` /\n"
        "``link`` calls in a bulk scope to avoid one sync per write.",
    ),
    "end_bulk": (
        "($self)",
        "End a bulk-load scope: one disk sync for everything since\n:meth:`begin_bulk`.",
    ),
    "link": ("($self, from_, /, to, edge_type)", "Create a directed edge: ``from -[edge_type]-> to``."),
    "link_meta": (
        "($self, from_, /, to, edge_type, meta_json)",
        "Create a directed edge with JSON metadata. Primitive attributes route to\n"
        "the fast lane; the rest ride the JSON bag.",
    ),
    "unlink": ("($self, from_, /, to, edge_type)", "Remove a directed edge."),
    "link_many": (
        "($self, edges)",
        "Create many edges in one batch: a list of ``(from, to, edge_type)``.\n"
        "One disk sync for the whole batch.",
    ),
    "unlink_where": (
        "($self, from_, /, to, edge_type, props_json)",
        "Remove edges matching attribute values (``props_json`` is a JSON object\n"
        "of attribute equality conditions). Returns how many were removed.",
    ),
    "update_edge": (
        "($self, from_, /, to, edge_type, props_json, sets_json)",
        "Update attributes on matching edges: ``props_json`` selects (equality\n"
        "conditions), ``sets_json`` assigns. Returns how many were updated.",
    ),
    "edges_from": (
        "($self, key)",
        "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,\n"
        "``to_slug``, ``edge_type``, and ``meta_json`` (attributes as JSON, or ``None``).",
    ),
    "edges_to": ("($self, key)", "All edges arriving at a node."),
    "edges_between": (
        "($self, from_collection, to_collection)",
        "All edges from one collection to another.",
    ),
    "collection_names": ("($self)", "List all collection names in the database."),
    "edge_schema": (
        "($self)",
        "Return distinct ``(from_collection, edge_type, to_collection)`` triples.",
    ),
    "edge_types_from_collection": (
        "($self, collection)",
        "Return distinct edge type names leaving a collection.",
    ),
    "node_count": ("($self)", "Total number of nodes."),
    "edge_count": ("($self)", "Total number of edges."),
    "all_slugs": ("($self)", "Every node key in the database."),
    "compact": (
        "($self)",
        "Checkpoint: rewrite the data files (payloads, topology, indexes,\n"
        "``snapshot.json``) and start a fresh, empty write-ahead log, so the next\n"
        "open replays nothing. Does nothing in memory; raises ``OSError`` on a\n"
        "read-only database.",
    ),
    "trim_memory": (
        "($self)",
        "Shrink resident memory to the live working set (also runs inside\n"
        ":meth:`compact`). Never drops indexes.",
    ),
    "execute": (
        "($self, sql, params=None)",
        "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n\n"
        "Returns the number of rows affected. Optionally pass ``params`` for ``$1``, ``$2``, "
        "\u2026 bindings.\n\n"
        "BEGIN opens one transaction buffer per database, shared by every thread that uses "
        "this ``DB``: until COMMIT or ROLLBACK, other threads' statements join it too, and "
        "ROLLBACK discards theirs with the rest.\n\n"
        "Example::\n\n"
        '    db.execute("INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)", ["u1", "Bob", 30])',
    ),
    "memory_report": ("($self)", "Per-structure resident-memory estimate: ``{name: bytes}``."),
    "query": (
        "($self, sql, params=None)",
        "Execute a SQL query. Returns a list of :class:`Hit`.\n\n"
        "Each ``hit.payload`` is a raw JSON string \u2014 use ``json.loads(hit.payload)``.\n\n"
        "Supported forms::\n\n"
        "    # Standard SELECT\n"
        '    db.query("SELECT * FROM dishes WHERE price <= 90000")\n\n'
        "    # Graph aggregate\n"
        '    db.query("""\n'
        "        SELECT p._key AS place, COUNT(*) AS visits\n"
        "        FROM MATCH (p:places)<-[:visited]-(t:tourists)\n"
        "        GROUP BY p._key ORDER BY visits DESC LIMIT 10\n"
        '    """)\n\n'
        "    # Multi-stage graph query with WITH chaining\n"
        '    db.query("""\n'
        "        SELECT d.name AS dish, COUNT(*) AS orders\n"
        "        FROM MATCH (c:tourists)-[:similar_taste]->(peer:tourists)\n"
        "        WHERE c._key = 'chloe'\n"
        "        WITH peer\n"
        "        MATCH (peer)-[:ate]->(d:dishes)\n"
        "        GROUP BY d.name ORDER BY orders DESC LIMIT 10\n"
        '    """)\n\n'
        "    # SELECT ... FROM MATCH (also via query())\n"
        '    db.query("""\n'
        "        SELECT t._key AS tourist, p.name AS place\n"
        "        FROM MATCH (t:tourists)-[:visited]->(p:places)\n"
        '    """)\n\n'
        "    # PATH_* aggregates \u2014 operate on path intrinsic arrays\n"
        '    db.query("""\n'
        "        SELECT c._key AS dest, PATH_PRODUCT(r2.weight) AS reliability\n"
        "        FROM MATCH (a:places)-[r:route_to]->(b:places)-[r2:route_to]->(c:places)\n"
        "        WHERE a._key = 'seminyak'\n"
        '    """)\n\n'
        "    # CASE WHEN\n"
        '    db.query("""\n'
        "        SELECT d.name AS dish,\n"
        "               CASE WHEN d.protein_g >= 30 THEN 'high protein' ELSE 'light' END AS tier\n"
        "        FROM MATCH (r:restaurants)-[:serves]->(d:dishes)\n"
        '    """)\n\n'
        "    # MATCH SHORTEST \u2014 returns a row with path fields\n"
        '    db.query("""\n'
        "        SELECT a.name AS from_name, b.name AS to_name, length(r) AS hops\n"
        "        FROM MATCH SHORTEST (a)-[r]->(b)\n"
        "        WHERE a._key = 'places/seminyak' AND b._key = 'places/uluwatu'\n"
        '    """)\n\n'
        "    # Multi-FROM cross-join\n"
        '    db.query("""\n'
        "        SELECT a._key AS place, b._key AS tourist\n"
        "        FROM places AS a, MATCH ('tours/sunrise-batur')-[:includes]->(b)\n"
        '    """)\n\n'
        "Optionally pass ``params`` for ``$1``, ``$2``, \u2026 bindings.\n\n"
        "Example::\n\n"
        '    db.query("SELECT * FROM users WHERE name = $1 AND age > $2", ["Alice", 25])',
    ),
    "prepare": (
        "($self, sql)",
        "Compile a query once for repeated execution \u2014 a **prepared statement**.\n"
        "Parse the SQL now; run it many times with different ``$1``, ``$2``, \u2026 values.\n\n"
        "Example::\n\n"
        '    stmt = db.prepare("SELECT * FROM users WHERE age > $1")\n'
        "    young = db.query_prepared(stmt, [25])\n"
        "    old = db.query_prepared(stmt, [60])",
    ),
    "query_prepared": (
        "($self, stmt, params=None)",
        "Run a prepared statement (from :meth:`prepare`), binding ``$1``, ``$2``, \u2026.",
    ),
    "explain": (
        "($self, sql, analyze=False)",
        "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n\n"
        "Each hit's ``payload`` is a JSON string describing one plan step. Use\n"
        "``analyze=True`` to actually execute the query and include per-step row\n"
        "counts and timings (``EXPLAIN ANALYZE`` semantics).\n\n"
        "Example::\n\n"
        '    for step in db.explain("SELECT * FROM users WHERE age > 30"):\n'
        "        print(step.payload)",
    ),
    "show": (
        "($self, sql)",
        "Execute a ``SHOW`` introspection statement.\n\n"
        "Supported forms::\n\n"
        '    db.show("SHOW TABLES")                    # [{name, count}, ...]\n'
        '    db.show("SHOW EDGES")                     # [{from, type, to, count}, ...]\n'
        '    db.show("SHOW EDGES FROM collection")     # [{from, type, count}, ...]\n'
        '    db.show("SHOW EDGES FROM col1 TO col2")   # [{from, type, to, count}, ...]\n'
        '    db.show("SHOW collection")                # [{field, type, source, ...}, ...]\n\n'
        "Each hit's ``payload`` is a JSON string \u2014 use ``json.loads(hit.payload)``.",
    ),
    "schema_ddl": ("($self, collection)", "DDL string for a collection schema, or ``None``."),
    "bm25_search": (
        "($self, field, query, top_k)",
        "Ranked text search over a BM25-indexed field. Returns\n``(slug, score)`` pairs, best first.",
    ),
    "close": (
        "($self)",
        "Close the database: release its files, maps and directory lock. Closing never\n"
        "checkpoints; the next open replays the log. A second ``close`` does nothing;\n"
        "any other method then raises ``OSError`` (\"DB is closed\").",
    ),
    "__enter__": ("($self)", "Return the database itself: ``with DB(path) as db:``."),
    "__exit__": (
        "($self, _et, _ev, _tb)",
        "Close the database as :meth:`close` does when the ``with`` block ends; an\n"
        "exception raised in the block is not suppressed.",
    ),
}

STATIC = {"open_read_only", "open_paged", "open_s3"}


def registered_methods():
    return {
        name
        for name, value in vars(DB).items()
        if isinstance(value, (staticmethod, types.MethodDescriptorType))
    }


def test_every_registered_method_is_pinned():
    # A method registered without an entry here has an unchecked signature and docstring.
    assert registered_methods() <= set(METHODS)


@pytest.mark.parametrize("name", sorted(METHODS))
def test_signature_and_docstring(name):
    # A pinned method that went missing from the binding is a failure, not a skip.
    assert name in registered_methods()
    signature, doc = METHODS[name]
    raw = vars(DB)[name]
    assert isinstance(raw, staticmethod) == (name in STATIC)
    method = getattr(DB, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_class_docstrings():
    assert DB.__text_signature__ == "(path=None)"
    assert DB.__doc__ == (
        "An embedded graph + document database.\n\nExample::\n\n"
        "    from quorvel import DB\n\n"
        "    db = DB()               # in-memory\n"
        '    db = DB("./data")       # persistent (WAL-backed)\n\n'
        '    db.put("students/ali", \'{"_collection":"students","name":"Ali"}\')\n'
        '    db.link("cls/math", "lec/ali", "taught_by")\n\n'
        '    hits = db.query("SELECT * FROM students")\n'
        "    for h in hits:\n"
        "        print(h.slug, h.payload)   # payload is a JSON string"
    )
    assert Hit.__doc__ == (
        "A single result row from a query.\n\nAttributes:\n"
        '    slug (str): The node\'s key path, e.g. ``"students/ali"``.\n'
        "    payload (str | None): Raw JSON string of the node payload, or ``None``.\n"
        "        Parse with ``json.loads(hit.payload)``."
    )
    assert EdgeHit.__doc__ == (
        "A resolved edge from a graph query or edge inspection call.\n\nAttributes:\n"
        "    from_slug (str | None): Slug of the source node.\n"
        "    to_slug (str | None): Slug of the target node.\n"
        '    edge_type (str | None): Human-readable edge type label, e.g. ``"route_to"``.\n'
        "    meta_json (str | None): Raw JSON string of edge metadata, or ``None``.\n"
        "        Parse with ``json.loads(hit.meta_json)``."
    )
    assert PreparedQuery.__doc__ == (
        "A prepared (compiled) query \u2014 from :meth:`DB.prepare`, run with\n"
        ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params."
    )


def test_attribute_docstrings():
    assert Hit.slug.__doc__ is None
    assert Hit.payload.__doc__ == "Raw JSON string \u2014 call json.loads() on the Python side."
    for name in ("from_slug", "to_slug", "edge_type", "meta_json"):
        assert getattr(EdgeHit, name).__doc__ is None


@pytest.mark.parametrize(
    "call",
    [
        lambda: DB.get(42, "k"),
        lambda: DB.get(42, key="k"),
        lambda: DB.node_count(42),
        lambda: DB.close(42),
        lambda: DB.__exit__(42, None, None, None),
        # The receiver is checked before the arguments are converted.
        lambda: DB.get(42, 5),
        lambda: DB.link_many(42, "not a list"),
    ],
)
def test_call_through_the_class_with_a_foreign_receiver(call):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == "'int' object cannot be converted to 'DB'"


@pytest.mark.parametrize(
    "call, message",
    [
        # Binding comes before the receiver.
        (lambda: DB.get(42), "DB.get() missing 1 required positional argument: 'key'"),
        (lambda: DB.get(42, "a", "b"),
         "DB.get() takes 1 positional arguments but 2 were given"),
        (lambda: DB.node_count(42, 1), "DB.node_count() takes no arguments (1 given)"),
        (lambda: DB.node_count(42, x=1), "DB.node_count() takes no keyword arguments"),
        (lambda: DB.get(), "unbound method DB.get() needs an argument"),
    ],
)
def test_call_through_the_class_binds_arguments_first(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_call_through_the_class_works_on_a_db_and_a_subclass():
    class MyDB(DB):
        pass

    for db in (DB(), MyDB()):
        DB.put(db, "a", "{}")
        assert json.loads(DB.get(db, key="a"))["_key"] == "a"
        assert DB.node_count(db) == 1
        assert DB.__enter__(db) is db
        assert DB.__exit__(db, None, None, None) is False
        assert repr(db) == "DB(closed)"


@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda db: db.close(), "Already borrowed"),
        (lambda db: db.__exit__(None, None, None), "Already borrowed"),
        (lambda db: repr(db), "Already mutably borrowed"),
    ],
)
def test_close_and_repr_inside_a_write_are_refused(inner, message):
    db = DB()

    class Sneaky:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            inner(db)

    with pytest.raises(RuntimeError) as e:
        db.link_many(Sneaky())
    assert str(e.value) == message
    assert repr(db) == "DB(open)"


def test_edges_between_sees_targets_in_paged_files(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        db.put("p/0", json.dumps({"_collection": "p"}))
        db.put("p/1", json.dumps({"_collection": "p"}))
        db.link("p/0", "p/1", "knows")
        db.compact()
    with DB.open_paged(path) as db:
        db.put("q/0", json.dumps({"_collection": "q"}))
        db.put("p/2", json.dumps({"_collection": "p"}))
        db.link("q/0", "p/0", "likes")  # p/0 lives only in the topology files
        db.link("q/0", "p/2", "likes")
        assert sorted(h.to_slug for h in db.edges_from("q/0")) == ["p/0", "p/2"]
        pairs = sorted((h.from_slug, h.to_slug) for h in db.edges_between("q", "p"))
        assert pairs == [("q/0", "p/0"), ("q/0", "p/2")]
        assert [h.to_slug for h in db.edges_between("p", "p")] == ["p/1"]
    # Reopened with the graph imported into memory: the same answers.
    with DB(path) as db:
        pairs = sorted((h.from_slug, h.to_slug) for h in db.edges_between("q", "p"))
        assert pairs == [("q/0", "p/0"), ("q/0", "p/2")]
        assert [h.to_slug for h in db.edges_between("p", "p")] == ["p/1"]


def test_fatal_error_is_a_base_exception_and_the_db_stays_usable(tmp_path):
    # A log write beyond the file-size limit fails; run apart so the limit stays there.
    script = textwrap.dedent(
        f"""
        import resource, signal
        from quorvel import DB
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        db = DB({str(tmp_path / "db")!r})
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limit[1]))
        try:
            db.put("big", '{{"x": "' + "y" * 10000 + '"}}')
        except Exception:
            raise SystemExit("caught by except Exception")
        except BaseException as e:
            assert type(e).__bases__ == (BaseException,), type(e).__mro__
            assert type(e).__name__ == "PanicException"
            assert str(e).startswith("quorvel: WAL write failed"), str(e)
        else:
            raise SystemExit("the write past the limit returned normally")
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        db.put("small", "{{}}")
        assert db.contains("small") and repr(db) == "DB(open)"
        print("ok")
        """
    )
    run_apart(script)


def run_apart(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("write, text", [
    ('db.put("one", json.dumps({"x": "y" * (1 << 20)}))', "quorvel: payload disk write failed: "),
    # Single puts are gathered into one write; the one that sets it off still names itself.
    ('for i in range(300): db.put(f"s/{i}", json.dumps({"x": "y" * 4000}))',
     "quorvel: payload disk write failed: "),
    ('db.put_many([(f"b/{i}", json.dumps({"x": "y" * 4000})) for i in range(300)])',
     "quorvel: payload batch write failed: "),
])
def test_failed_payload_writes_name_one_payload_or_a_batch(tmp_path, write, text):
    # After a checkpoint the payload file is 3 MiB and the log nearly empty: under a 2 MiB
    # file-size limit the log still takes a 1.2 MiB write, and only the payload file fails.
    script = textwrap.dedent(
        f"""
        import json, resource, signal
        from quorvel import DB
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        db = DB({str(tmp_path / "db")!r})
        db.put_many([(f"f/{{i}}", json.dumps({{"x": "z" * 4000}})) for i in range(800)])
        db.compact()
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, limit[1]))
        try:
            {write}
        except BaseException as e:
            assert type(e).__name__ == "PanicException", type(e)
            assert str(e) == {text!r} + "File too large (os error 27)", str(e)
        else:
            raise SystemExit("the write past the limit returned normally")
        print("ok")
        """
    )
    run_apart(script)
