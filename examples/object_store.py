"""Object store: a database written and compacted locally, published to an S3-compatible
store with a manifest.json that lists its files, then opened read-only with DB.open_s3,
which reads payloads through a bounded block cache. The store here is a local moto server
started by this script; without the moto package the example says so and skips. Checks its
own answers."""
import importlib.util
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import zlib
from typing import Any

from quorvel import DB

if importlib.util.find_spec("moto") is None or importlib.util.find_spec("boto3") is None:
    print('object_store: skipped: the local S3 server needs `pip install "moto[server]"`')
    sys.exit(0)

import boto3  # type: ignore[import-untyped]  # noqa: E402  (installed with moto)

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


KEY_ID, SECRET, REGION, BUCKET = "demo-key-id", "demo-secret", "us-east-1", "published"


def start_server() -> tuple[subprocess.Popen[bytes], str]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # No proxy of the environment may stand between us and the local server.
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                             str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise SystemExit("object_store: the local S3 server did not start")


def publish(s3: Any, path: str, prefix: str) -> None:
    """Uploads the data files of a compacted database and a manifest listing them."""
    segments = []
    for name in sorted(os.listdir(path)):
        if name in ("db.lock", "wal.log"):  # the lock and the (empty) log stay home
            continue
        body = open(os.path.join(path, name), "rb").read()
        s3.put_object(Bucket=BUCKET, Key=f"{prefix}/{name}", Body=body)
        segments.append({"name": name, "size": len(body), "crc32": zlib.crc32(body)})
    manifest = {"version": 1, "generation": 1, "created_unix": int(time.time()),
                "segments": segments}
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/manifest.json", Body=json.dumps(manifest))


proc, endpoint = start_server()
try:
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=KEY_ID,
                      aws_secret_access_key=SECRET, region_name=REGION)
    s3.create_bucket(Bucket=BUCKET)
    with tempfile.TemporaryDirectory() as path:
        with DB(path) as db:
            db.put_many([(f"books/b{i}", json.dumps({"_collection": "books", "n": i,
                                                     "title": f"book {i}"}))
                         for i in range(500)])
            db.link("books/b1", "books/b2", "cites")
            db.compact()  # publish only a checkpoint: the log is not read remotely
        publish(s3, path, "library/v1")

    with DB.open_s3(f"s3://{BUCKET}/library/v1", KEY_ID, SECRET, REGION,
                    cache_budget_bytes=1 << 20, endpoint=endpoint, allow_http=True) as remote:
        n = doc(remote.query("SELECT COUNT(*) AS n FROM books")[0].payload)["n"]
        print("books in the published database:", n)
        assert n == 500
        title = doc(remote.get("books/b42"))["title"]
        print("books/b42:", title)
        assert title == "book 42"
        assert [e.to_slug for e in remote.edges_from("books/b1")] == ["books/b2"]
        try:
            remote.put("books/new", '{"_collection":"books"}')
            raise AssertionError("a remote database should refuse writes")
        except OSError as e:
            print("write refused:", e)
finally:
    proc.terminate()
    proc.wait()
print("object_store: ok")
