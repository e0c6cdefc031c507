"""A read-only open beside a live writer in another process: the writer's frame in flight
and its open transaction are the log's end, not damage. The reader says nothing about
corruption and sees whole transactions only."""
import json
import os
import subprocess
import sys
import time

from quorvel import DB

WRITER = r"""
import sys
from quorvel import DB
db = DB(sys.argv[1])
n = 0
print("ready", flush=True)
while True:
    db.execute("BEGIN")
    for _ in range(10):
        db.execute("INSERT INTO t (_key, i, pad) VALUES ($1, $2, $3)",
                   [f"k{n}", n, "x" * (n % 300)])
        n += 1
    db.execute("COMMIT")
"""


def test_reader_beside_a_writer_sees_whole_transactions_and_no_corruption(tmp_path, capfd):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("INSERT INTO t (_key, i) VALUES ('seed', -1)")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    counts = []
    try:
        assert writer.stdout.readline().strip() == "ready"
        capfd.readouterr()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            with DB.open_read_only(str(path)) as db:
                (row,) = db.query("SELECT COUNT(*) AS n FROM t")
                counts.append(json.loads(row.payload)["n"])
            time.sleep(0.03)
    finally:
        writer.kill()
        writer.wait()
    err = capfd.readouterr().err
    assert "corrupt" not in err and "incomplete" not in err, err
    # The seed and whole transactions of ten.
    assert all((n - 1) % 10 == 0 for n in counts), counts
    assert len(counts) > 20 and counts[-1] > counts[0], counts
