"""Opening a database published to an S3-compatible store: a directory written and compacted
locally, uploaded with a manifest to moto's server on 127.0.0.1, then opened with open_s3.
Its answers must equal the local open's; its failures must say what is wrong; it must refuse
writes and leave no file behind."""
import json
import math
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import time
import zlib

import boto3
import pytest

from counting_proxy import CountingProxy
from quorvel import DB


KEY_ID = "test-key-id"
SECRET = "test-secret-value"
REGION = "us-east-1"
BUCKET = "published"
NO_PROXY_ENV = {k: v for k, v in os.environ.items()
                if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto():
    """A moto server process with the bucket made: (process, endpoint, client)."""
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=NO_PROXY_ENV)
    endpoint = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            pytest.fail("moto server did not start")
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=KEY_ID,
                          aws_secret_access_key=SECRET, region_name=REGION)
        s3.create_bucket(Bucket=BUCKET)
    except BaseException:
        proc.terminate()
        proc.wait()
        raise
    return proc, endpoint, s3


@pytest.fixture(scope="module")
def moto():
    proc, endpoint, s3 = start_moto()
    try:
        yield endpoint, s3
    finally:
        proc.terminate()
        proc.wait()


def manifest(segments):
    return json.dumps({"version": 1, "generation": 1, "created_unix": 0,
                       "segments": [{"name": n, "size": s, "crc32": 0} for n, s in segments]})


def publish(s3, path, prefix, skip=(), unlisted=(), replace=None):
    """Uploads the data files of `path` under `prefix` with a manifest listing them; `skip`
    leaves objects out, `unlisted` out of the manifest only, `replace` swaps an object's bytes."""
    replace = replace or {}
    segments = []
    for name in sorted(os.listdir(path)):
        if name in ("db.lock", "wal.log") or name in skip:
            continue
        body = replace.get(name, (path / name).read_bytes())
        s3.put_object(Bucket=BUCKET, Key=f"{prefix}/{name}", Body=body)
        if name not in unlisted:
            segments.append((name, len(body)))
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/manifest.json", Body=manifest(segments))


def put_objects(s3, prefix, objects):
    for name, body in objects.items():
        s3.put_object(Bucket=BUCKET, Key=f"{prefix}/{name}",
                      Body=body if isinstance(body, bytes) else body.encode())


def open_remote(endpoint, url, **kw):
    return DB.open_s3(url, KEY_ID, SECRET, REGION, kw.pop("budget", 1 << 20),
                      endpoint=endpoint, allow_http=True, **kw)


CITIES = ["Paris", "Rome", "Oslo", "Lima", "Kyiv"]
CITY_POINTS = {"Paris": (2.35, 48.85), "Rome": (12.5, 41.9), "Oslo": (10.75, 59.9),
               "Lima": (-77.04, -12.05), "Kyiv": (30.52, 50.45)}
WORDS = "fox apple river stone cloud amber violet copper".split()


def build_fixture(path):
    with DB(str(path)) as db:
        for i in range(400):
            doc = {"_collection": "people", "_key": f"p{i}", "name": f"name{i:03d}", "age": 18 + i % 60,
                   "city": CITIES[i % 5], "bio": " ".join(WORDS[(i + j) % 8] for j in range(6)),
                   # about 400 bytes each: the payloads cross several 64 KiB blocks
                   "pad": "x" * (300 + i % 50)}
            db.put(f"people/p{i}", json.dumps(doc))
        for i in range(20):
            db.put(f"teams/t{i}", json.dumps({"_collection": "teams", "_key": f"t{i}", "title": f"team {i}"}))
        for i in range(400):
            # a vector per person and a point near the person's city (some exactly on it)
            db.put_vector(f"people/p{i}", "emb", [math.cos(i), math.sin(i), (i % 7) / 7])
        for i in range(0, 400, 3):
            lon, lat = CITY_POINTS[CITIES[i % 5]]
            doc = json.loads(db.get(f"people/p{i}"))
            doc["geometry"] = {"type": "Point", "coordinates": [lon + (i % 17) * 0.01, lat]}
            db.put(f"people/p{i}", json.dumps(doc))
        db.execute("CREATE INDEX ON people USING bm25 (bio)")
        db.execute("CREATE INDEX ON people USING gin (name)")
        db.execute("CREATE INDEX ON people USING search (bio, city)")
        db.execute("CREATE INDEX ON people USING hnsw (emb)")
        db.execute("CREATE INDEX ON people USING spatial (geometry)")
        for i in range(400):
            db.link_meta(f"people/p{i}", f"teams/t{i % 20}", "member", json.dumps({"since": 2000 + i % 20}))
            db.link(f"people/p{i}", f"people/p{(i * 7 + 1) % 400}", "knows")
        db.compact()


@pytest.fixture(scope="module")
def published(moto, tmp_path_factory):
    endpoint, s3 = moto
    path = tmp_path_factory.mktemp("remote") / "db"
    build_fixture(path)
    assert os.path.getsize(path / "payloads.bin") > 2 * 65536
    publish(s3, path, "full/db")
    return endpoint, s3, path


QUERIES = [
    "SELECT name FROM people WHERE age > 70 ORDER BY name",
    "SELECT name, city FROM people WHERE city = 'Oslo' AND age < 30 ORDER BY age DESC, name LIMIT 7",
    "SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY city",
    "SELECT name FROM people WHERE name LIKE 'name01%' ORDER BY name",
    "SELECT length(p) FROM MATCH SHORTEST (a:people)-[p]->(b:people) "
    "WHERE a._key = 'p3' AND b._key = 'p150'",
    "SELECT * FROM teams ORDER BY title LIMIT 3 OFFSET 2",
    "SELECT name FROM people WHERE SEARCH('amber fox') ORDER BY name",
    "SELECT name FROM people WHERE SEARCH('violett', typo => 1) AND city = 'Rome' ORDER BY name",
    "SELECT name FROM people WHERE VECTOR_NEAR(emb, [0.5, 0.5, 0.2], 7)",
    "SELECT name FROM people WHERE ST_DWITHIN(geometry, POINT(2.35 48.85), 800) ORDER BY name",
    "SELECT name FROM people ORDER BY ST_DISTANCE(geometry, POINT(12.4 41.8)) ASC LIMIT 6",
    "SELECT name FROM people WHERE ST_DISTANCE(geometry, POINT(10.75 59.9), 5000) ORDER BY name",
]


def answers(db):
    out = [[(h.slug, h.payload) for h in db.query(q)] for q in QUERIES]
    out.append(db.bm25_search("bio", "fox amber", 10))
    out.append([db.get_vector(f"people/p{i}", "emb") for i in range(0, 400, 37)])
    out.append(sorted((h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from("people/p7")))
    out.append(sorted((h.from_slug, h.edge_type) for h in db.edges_to("teams/t3")))
    return out


@pytest.mark.parametrize("url_prefix, kw", [
    ("full/db", {}),
    ("full/db/", {}),  # a trailing "/" names the same objects
    ("full/db", {"budget": 0}),  # the RAM tier keeps one block at a time
])
def test_every_document_and_answer_equals_the_local_open(published, tmp_path, url_prefix, kw):
    endpoint, _, path = published
    with DB.open_read_only(str(path)) as local:
        slugs = local.all_slugs()
        expected_docs = {s: local.get(s) for s in slugs}
        expected = answers(local)
        expected_count = (local.node_count(), local.edge_count())
    with open_remote(endpoint, f"s3://{BUCKET}/{url_prefix}", **kw) as db:
        assert sorted(db.all_slugs()) == sorted(slugs)
        assert {s: db.get(s) for s in slugs} == expected_docs
        assert answers(db) == expected
        assert (db.node_count(), db.edge_count()) == expected_count


@pytest.mark.parametrize("kw", [{}, {"budget": 0}])
def test_scans_on_every_core_answer_as_the_local_open(published, monkeypatch, kw):
    # Every scan in morsels of a few documents, read at once by the pool's threads through
    # the one block cache (with budget 0 it fetches and evicts all the time).
    endpoint, _, path = published
    with DB.open_read_only(str(path)) as local:
        expected = answers(local)
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", "1")
    with open_remote(endpoint, "s3://%s/full/db" % BUCKET, **kw) as db:
        assert answers(db) == expected


def test_a_cache_dir_is_made_and_serves_a_second_open(published, tmp_path):
    endpoint, _, path = published
    cache = tmp_path / "cache"
    with DB.open_read_only(str(path)) as local:
        expected = {s: local.get(s) for s in local.all_slugs()}
    for _ in range(2):
        with open_remote(endpoint, f"s3://{BUCKET}/full/db", budget=1 << 30, cache_dir=str(cache)) as db:
            assert {s: db.get(s) for s in expected} == expected
    # Blocks reach the disk tier only when the RAM tier evicts them (tested with the cache).
    assert (cache / "payloads").is_dir()


def test_a_republished_payload_object_of_the_same_size_is_not_served_from_the_cache_dir(
        moto, tmp_path, monkeypatch):
    """A database rewritten in place (same lengths, other bytes) and published again under the
    same prefix: blocks an earlier open left in the cache directory must not answer for it."""
    endpoint, s3 = moto
    path, cache, url = tmp_path / "db", tmp_path / "cache", f"s3://{BUCKET}/republished/db"
    # Documents over several 64 KiB blocks; a RAM tier of one block sends the rest to disk.
    monkeypatch.setenv("QV_REMOTE_RAM_BUDGET", str(64 << 10))
    with DB(str(path)) as db:
        for i in range(600):
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "v": "a" * 400}))
        db.compact()

    def read_all():
        with DB.open_read_only(str(path)) as local:
            expected = {s: local.get(s) for s in local.all_slugs()}
        with open_remote(endpoint, url, budget=1 << 30, cache_dir=str(cache)) as db:
            assert {s: db.get(s) for s in expected} == expected
        return expected

    publish(s3, path, "republished/db")
    first = read_all()
    assert any(f.is_file() for f in (cache / "payloads").rglob("*")), "no block reached the disk tier"
    size = (path / "payloads.bin").stat().st_size
    with DB(str(path)) as db:
        for i in range(600):
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "_key": f"k{i}", "v": "b" * 400}))
        db.compact()
    assert (path / "payloads.bin").stat().st_size == size
    publish(s3, path, "republished/db")
    second = read_all()
    assert all(json.loads(second[s])["v"] == "b" * 400 for s in second) and first.keys() == second.keys()


PUBLISH_CASES = {
    "listed": {},
    "unlisted": {"unlisted": ("gin.bin", "search.bin")},
    "missing": {"skip": ("gin.bin", "search.bin")},
    "damaged": {"replace": {"gin.bin": b"\0" * 64, "search.bin": b"\xff" * 64}},
    # the import then reads every document through the block cache for its spatial data
    "no-spatial": {"skip": ("spatial.bin",)},
    # the tables' vector declarations name the file, so it is fetched all the same
    "vectors-unlisted": {"unlisted": ("vectors_emb.bin",)},
}


@pytest.mark.parametrize("case", sorted(PUBLISH_CASES))
def test_optional_objects_listed_unlisted_missing_or_damaged(published, case):
    endpoint, s3, path = published
    publish(s3, path, f"text-{case}", **PUBLISH_CASES[case])
    with DB.open_read_only(str(path)) as local:
        expected = answers(local)
    with open_remote(endpoint, f"s3://{BUCKET}/text-{case}") as db:
        assert answers(db) == expected


@pytest.fixture(scope="module")
def proxy(moto, tmp_path_factory):
    endpoint, _ = moto
    p = CountingProxy(endpoint, str(tmp_path_factory.mktemp("proxy")))
    yield p
    p.close()


def fetched_during(proxy, opener):
    """The object names and the payloads.bin byte ranges the proxy passed while `opener` ran."""
    start = proxy.mark()
    db = opener()
    gets = proxy.since(start)
    names = [g[0].rsplit("/", 1)[1] for g in gets]
    ranges = [g[1] for g in gets if g[0].endswith("/payloads.bin")]
    return db, names, ranges


def flipped(data, at=None):
    data = bytearray(data)
    data[len(data) // 2 if at is None else at] ^= 0x5A
    return bytes(data)


def other_checkpoint(path, tmp):
    """The derived index files of the same database one document and one checkpoint later."""
    other = tmp / "other"
    shutil.copytree(path, other)
    with DB(str(other)) as db:
        db.put("people/extra", json.dumps({"_collection": "people", "_key": "extra", "bio": "fox fox fox",
                                           "geometry": {"type": "Point", "coordinates": [2.35, 48.85]}}))
        db.compact()
    return {name: (other / name).read_bytes() for name in os.listdir(other)
            if name in ("bm25.bin", "spatialgrid.bin") or name.endswith(".postings")}


def test_listed_index_files_are_loaded_and_read_no_document(published, proxy):
    endpoint, _, path = published
    with DB.open_read_only(str(path)) as local:
        expected = answers(local)
        collections = len(local.collection_names())
    db, names, ranges = fetched_during(proxy, lambda: open_remote(proxy.endpoint, f"s3://{BUCKET}/full/db"))
    with db:
        # Nothing is rebuilt from the documents: the graph import reads one document per
        # collection to check the collection names, and nothing else is read.
        assert len(ranges) <= collections
        assert {"bm25.bin", "gin.bin", "search.bin", "spatialgrid.bin"} <= set(names)
        assert any(n.endswith(".postings") for n in names)
        assert answers(db) == expected


@pytest.mark.parametrize("case", ["bm25", "postings", "grid", "other-checkpoint", "unlisted"])
def test_a_refused_index_file_is_rebuilt_with_the_same_answers(published, proxy, tmp_path, case):
    endpoint, s3, path = published
    postings = next(n for n in os.listdir(path) if n.endswith(".postings"))
    kw = {
        "bm25": {"replace": {"bm25.bin": flipped((path / "bm25.bin").read_bytes())}},
        "postings": {"replace": {postings: flipped((path / postings).read_bytes())}},
        "grid": {"replace": {"spatialgrid.bin": flipped((path / "spatialgrid.bin").read_bytes())}},
        "other-checkpoint": {"replace": other_checkpoint(path, tmp_path)},
        "unlisted": {"unlisted": ("bm25.bin", "spatialgrid.bin")},
    }[case]
    publish(s3, path, f"derived-{case}", **kw)
    with DB.open_read_only(str(path)) as local:
        expected = answers(local)
    db, names, ranges = fetched_during(
        proxy, lambda: open_remote(proxy.endpoint, f"s3://{BUCKET}/derived-{case}", budget=1 << 30))
    with db:
        assert ranges, "a refused file is rebuilt from the documents"
        assert len(ranges) == len(set(ranges))  # no block fetched twice
        assert answers(db) == expected


@pytest.mark.parametrize("cut", ["a few bytes", "half"])
def test_payload_object_shorter_than_its_listing_is_named(published, cut):
    # Documents past the object's real end are not damaged: the object is not the one listed.
    endpoint, s3, path = published
    prefix = f"short-{cut.split()[0]}"
    publish(s3, path, prefix)
    full = (path / "payloads.bin").read_bytes()
    held = len(full) - 7 if cut == "a few bytes" else len(full) // 2
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/payloads.bin", Body=full[:held])
    message = (f'payloads.bin: the object "{prefix}/payloads.bin" holds {held} bytes, fewer than '
               f"the {len(full)} bytes manifest.json lists")
    with DB.open_read_only(str(path)) as local:
        expected = {s: local.get(s) for s in local.all_slugs()}
    failed = []
    try:
        with open_remote(endpoint, f"s3://{BUCKET}/{prefix}") as db:
            for slug, want in expected.items():
                try:
                    assert db.get(slug) == want, slug
                except OSError as e:
                    assert str(e) == message
                    failed.append(slug)
    except OSError as e:  # the open itself read a document past the end
        assert str(e) == message
        return
    assert failed


def test_read_ahead_keeps_within_a_small_budget(published, proxy):
    endpoint, s3, path = published
    publish(s3, path, "derived-none", unlisted=("bm25.bin", "spatialgrid.bin", "gin.bin", "search.bin"))
    with DB.open_read_only(str(path)) as local:
        expected = answers(local)
    budget = 4 * 65536
    db, names, ranges = fetched_during(
        proxy, lambda: open_remote(proxy.endpoint, f"s3://{BUCKET}/derived-none", budget=budget))
    with db:
        assert ranges
        for r in ranges:
            first, last = (int(x) for x in r.split("=", 1)[1].split("-"))
            assert last - first + 1 <= budget // 2, r
        assert answers(db) == expected


WRITES = [
    ("put", lambda db: db.put("people/new", json.dumps({"_collection": "people"}))),
    ("put_many", lambda db: db.put_many([("people/new", json.dumps({"_collection": "people"}))])),
    ("remove", lambda db: db.remove("people/p1")),
    ("link", lambda db: db.link("people/p1", "people/p2", "likes")),
    ("link_meta", lambda db: db.link_meta("people/p1", "people/p2", "likes", "{}")),
    ("unlink", lambda db: db.unlink("people/p1", "people/p8", "knows")),
    ("link_many", lambda db: db.link_many([("people/p1", "people/p2", "likes")])),
    ("update_edge", lambda db: db.update_edge("people/p1", "teams/t1", "member", "{}", '{"since": 1}')),
    ("unlink_where", lambda db: db.unlink_where("people/p1", "teams/t1", "member", "{}")),
    ("compact", lambda db: db.compact()),
]


def test_writes_are_refused_and_change_nothing(published):
    endpoint, _, _ = published
    with open_remote(endpoint, f"s3://{BUCKET}/full/db") as db:
        def state():
            return (db.node_count(), db.edge_count(), db.get("people/p1"),
                    sorted(h.meta_json or "" for h in db.edges_from("people/p1")))
        before = state()
        for name, write in WRITES:
            with pytest.raises(OSError, match="^database is read-only$"):
                write(db)
            assert state() == before, name
        assert state() == before


VERSION_4 = ("this database was written by a newer quorvel (snapshot format v4; this build supports "
             "up to v3). Your data is intact — this is a version check, not corruption.\n"
             "  → Upgrade quorvel to the version that wrote it, then open normally.\n"
             "  → Or open it with that newer quorvel and run `quorvel migrate <db>` to rewrite it "
             "in a format this build can read.")


def snapshot(nodes, topology_in_files=False, disk_backed=True, header_version=None):
    text = json.dumps({"version": 3, "is_disk_backed": disk_backed, "has_vector_files": False,
                       "topology_in_files": topology_in_files, "nodes": nodes, "edges": [],
                       "schemas": []}).encode()
    if header_version is None:
        return text
    head = b"QVSNAP\0\0" + header_version.to_bytes(4, "little")
    return head + zlib.crc32(head).to_bytes(4, "little") + text


DOC = b'{"_collection":"a","x":1}'
ONE_NODE = [{"slug": "a/1", "payload_offset": 0, "payload_len": len(DOC), "collection": "a"}]


def test_a_snapshot_pointing_into_payloads_opens_with_a_header_of_version_3(moto):
    endpoint, s3 = moto
    put_objects(s3, "handmade", {"manifest.json": manifest([("payloads.bin", len(DOC))]),
                                 "snapshot.json": snapshot(ONE_NODE, header_version=3),
                                 "payloads.bin": DOC})
    with open_remote(endpoint, f"s3://{BUCKET}/handmade") as db:
        assert json.loads(db.get("a/1")) == {"_collection": "a", "x": 1}
        assert db.collection_names() == ["a"]


ERRORS = [
    ("no-manifest", {}, "no manifest found on remote"),
    ("bad-manifest", {"manifest.json": "{not json"}, "^parsing manifest: "),
    ("version-4", {"manifest.json": manifest([]), "snapshot.json": snapshot([], header_version=4)},
     None),
    ("no-snapshot", {"manifest.json": manifest([])}, "^fetching snapshot.json: "),
    ("bad-snapshot", {"manifest.json": manifest([]), "snapshot.json": "[1, 2"}, "^parsing snapshot: "),
    ("no-topology", {"manifest.json": manifest([]), "snapshot.json": snapshot([], topology_in_files=True)},
     "^fetching nodes.bin: fetching nodes.bin: "),
    ("inline", {"manifest.json": manifest([]),
                "snapshot.json": snapshot([{"slug": "a/1", "payload": {"_collection": "a"}}],
                                          disk_backed=False)},
     "^snapshot.json holds inline payloads; a remote open needs payloads.bin$"),
    ("no-payloads", {"manifest.json": manifest([("snapshot.json", 10)]), "snapshot.json": snapshot(ONE_NODE),
                     "payloads.bin": DOC},
     "^manifest.json lists no payloads.bin, but the documents are stored in it$"),
]


AFTER_CACHE = {"no-topology"}


@pytest.mark.parametrize("prefix, objects, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_failed_opens_say_why(moto, tmp_path, prefix, objects, message):
    endpoint, s3 = moto
    put_objects(s3, f"err/{prefix}", objects)
    cache = tmp_path / "cache"
    with pytest.raises(OSError) as err:
        open_remote(endpoint, f"s3://{BUCKET}/err/{prefix}", cache_dir=str(cache))
    if message is None:
        assert str(err.value) == VERSION_4
    else:
        assert err.match(message)
    # Only a failure after the snapshot checks finds the cache directory made.
    assert cache.exists() == (prefix in AFTER_CACHE)


def test_missing_dict_bin_of_a_published_directory(published):
    endpoint, s3, path = published
    publish(s3, path, "nodict", skip=("dict.bin",))
    with pytest.raises(OSError, match="^fetching dict.bin: fetching dict.bin: "):
        open_remote(endpoint, f"s3://{BUCKET}/nodict")


def test_url_must_be_s3_and_open_writes_no_temporary_file(published, tmp_path, monkeypatch):
    endpoint, s3, path = published
    with pytest.raises(OSError, match="^expected s3:// URL, got: https://x/y$"):
        open_remote(endpoint, "https://x/y")
    # Every open runs in a child process whose temporary directory is empty and must stay so.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    script = f"""
import sys
from quorvel import DB
for url in ("s3://{BUCKET}/full/db", "s3://{BUCKET}/text-listed", "s3://{BUCKET}/err/no-topology",
            "s3://{BUCKET}/nowhere"):
    try:
        DB.open_s3(url, {KEY_ID!r}, {SECRET!r}, {REGION!r}, 1 << 20, endpoint={endpoint!r},
                   allow_http=True).close()
    except OSError:
        pass
"""
    publish(s3, path, "text-listed")
    env = dict(NO_PROXY_ENV, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", script], check=True, env=env)
    assert os.listdir(tmp) == []


@pytest.fixture
def outage(tmp_path):
    """A database of 2,000 small documents published to a moto server of its own, which the
    test may stop; opened with no room to keep blocks, so that reads go to the store."""
    proc, endpoint, s3 = start_moto()
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put_many([(f"t/k{i}", json.dumps({
            "_collection": "t", "i": i, "pad": "p" * (i % 150),
            "geometry": {"type": "Point", "coordinates": [i % 50 * 0.01, i % 40 * 0.01]}}))
                     for i in range(2000)])
        for i in range(0, 2000, 10):
            db.put_vector(f"t/k{i}", "emb", [math.cos(i), math.sin(i)])
        for i in range(0, 1999, 7):
            db.link(f"t/k{i}", f"t/k{i + 1}", "next")
        db.compact()
    assert os.path.getsize(path / "payloads.bin") > 3 * 65536, "k1500 lies past the first blocks"
    publish(s3, path, "outage")
    try:
        yield proc, open_remote(endpoint, f"s3://{BUCKET}/outage", budget=0), endpoint
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGCONT)
            proc.terminate()
        proc.wait()


def test_a_stopped_store_is_an_outage_named_at_once_not_damage(outage, monkeypatch):
    proc, db, _ = outage
    assert json.loads(db.get("t/k10"))["i"] == 10
    proc.terminate()
    proc.wait()
    started = time.monotonic()
    with pytest.raises(OSError) as raised:
        db.get("t/k1500")
    message = str(raised.value)
    assert time.monotonic() - started < 15
    assert "damaged" not in message
    assert re.match(r'reading payloads\.bin: GET "outage/payloads\.bin" bytes \d+-\d+ failed: '
                    r".*[Cc]onnect", message), message
    # A scan over every document ends at the first read that fails, with the same error, on
    # the calling thread alone and on the pool's threads.
    for sql, parallel in [("SELECT COUNT(*) AS n FROM t WHERE i > 10", "0"),
                          ("SELECT i FROM t ORDER BY i DESC LIMIT 3", "0"),
                          ("SELECT COUNT(*) AS n FROM t WHERE i > 10", "1")]:
        monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", parallel)
        started = time.monotonic()
        with pytest.raises(OSError, match=r"^reading payloads\.bin: GET .* bytes \d+-\d+ failed"):
            db.query(sql)
        assert time.monotonic() - started < 15, sql


def test_a_signal_interrupts_a_read_that_waits_on_a_stalled_store(outage):
    proc, db, _ = outage
    assert json.loads(db.get("t/k10"))["i"] == 10
    os.kill(proc.pid, signal.SIGSTOP)  # connections are taken, and never answered
    # The interrupt comes from outside: a thread of this process would wait on the call.
    subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        db.get("t/k1500")
    assert time.monotonic() - started < 10
    os.kill(proc.pid, signal.SIGCONT)
    # Nothing of the cache was spoiled: the store answers again.
    assert json.loads(db.get("t/k1500"))["i"] == 1500


# Each road a frozen store must fail within seconds: (name, QV_FORCE_PARALLEL_SCAN, call).
FROZEN_ROADS = [
    ("get", "0", "db.get('t/k1500')"),
    ("scan", "0", "db.query('SELECT COUNT(*) AS n FROM t WHERE i > 10')"),
    ("pool scan", "1", "db.query('SELECT COUNT(*) AS n FROM t WHERE i > 10')"),
    ("order by limit", "0", "db.query('SELECT i FROM t ORDER BY i DESC LIMIT 3')"),
    ("vector near", "0", "db.query('SELECT i FROM t WHERE VECTOR_NEAR(emb, [0.5, 0.5], 5)')"),
    ("match", "0", "db.query(\"SELECT b.i FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = 'k1400'\")"),
    ("st_dwithin", "0",
     "db.query('SELECT i FROM t WHERE ST_DWITHIN(geometry, POINT(0.2 0.2), 3000)')"),
    ("key filter", "0", "db.query(\"SELECT i FROM t WHERE _key = 'k1500'\")"),
    ("key list", "0", "db.query(\"SELECT i FROM t WHERE _key IN ('k1500', 'k1700')\")"),
    ("open", "0", None),
]

FROZEN_CHILD = """
import json, sys, time
from quorvel import DB
endpoint, road = sys.argv[1], sys.argv[2]
def opened():
    return DB.open_s3("s3://%(bucket)s/outage", %(key)r, %(secret)r, %(region)r, 0,
                      endpoint=endpoint, allow_http=True)
db = None if road == "None" else opened()
print("ready", flush=True)
sys.stdin.readline()
started = time.monotonic()
try:
    eval(road) if db is not None else opened()
    error = None
except OSError as e:
    error = str(e)
print(json.dumps({"seconds": time.monotonic() - started, "error": error}), flush=True)
""" % {"bucket": BUCKET, "key": KEY_ID, "secret": SECRET, "region": REGION}


def test_a_frozen_store_fails_every_road_and_the_open_within_seconds(outage):
    # A frozen server takes connections and never answers. Each road runs in a process of
    # its own, all at once, so that their waits overlap.
    proc, db, endpoint = outage
    children = {}
    try:
        for name, parallel, call in FROZEN_ROADS:
            env = dict(NO_PROXY_ENV, QV_FORCE_PARALLEL_SCAN=parallel,
                       PYTHONPATH=os.pathsep.join(sys.path))
            children[name] = subprocess.Popen(
                [sys.executable, "-c", FROZEN_CHILD, endpoint, str(call)], env=env, text=True,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for name, child in children.items():
            assert child.stdout.readline().strip() == "ready", (name, child.stderr.read())
        os.kill(proc.pid, signal.SIGSTOP)
        for child in children.values():
            child.stdin.write("go\n")
            child.stdin.flush()
        outcomes = {name: json.loads(child.stdout.readline() or "null")
                    for name, child in children.items()}
    finally:
        for child in children.values():
            child.kill()
            child.wait()
    for name, outcome in outcomes.items():
        assert outcome is not None, name
        assert outcome["error"] is not None, name
        # Generous: a bound on a hang, not a measure of speed.
        assert outcome["seconds"] < 10, (name, outcome)
        if name == "open":
            assert "manifest.json" in outcome["error"], outcome
        else:
            assert re.match(r'reading payloads\.bin: GET "outage/payloads\.bin" bytes \d+-\d+ '
                            r"failed: nothing received", outcome["error"]), (name, outcome)
    # The same handle answers once the store does.
    os.kill(proc.pid, signal.SIGCONT)
    assert json.loads(db.get("t/k1500"))["i"] == 1500


def test_a_signal_ends_a_pool_scan_waiting_on_a_frozen_store(outage, monkeypatch):
    proc, db, _ = outage
    monkeypatch.setenv("QV_FORCE_PARALLEL_SCAN", "1")
    assert json.loads(db.get("t/k10"))["i"] == 10
    os.kill(proc.pid, signal.SIGSTOP)
    subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        db.query("SELECT COUNT(*) AS n FROM t WHERE i > 10")
    # The signal came half a second in; the scan's threads end with the caller.
    assert time.monotonic() - started < 2.5
    os.kill(proc.pid, signal.SIGCONT)
    assert [json.loads(h.payload)["n"] for h in
            db.query("SELECT COUNT(*) AS n FROM t WHERE i > 10")] == [1989]
