"""A read-only open beside a live writer in another process: the writer's frame in flight,
its open transaction and its checkpoints (which put a new log in the old one's place while
the reader reads) are not damage. The reader says nothing about corruption and sees whole
transactions only."""
import json
import os
import subprocess
import sys
import time

import pytest

from quorvel import DB

WRITER = r"""
import sys
from quorvel import DB
db = DB(sys.argv[1])
every = int(sys.argv[2])  # transactions between checkpoints, 0 for none
n = txns = 0
print("ready", flush=True)
while True:
    db.execute("BEGIN")
    for _ in range(10):
        db.execute("INSERT INTO t (_key, i, pad) VALUES ($1, $2, $3)",
                   [f"k{n}", n, "x" * (n % 300)])
        n += 1
    db.execute("COMMIT")
    txns += 1
    if every and txns % every == 0:
        db.compact()
"""

# Only a hang reaches it: the test stops after its reads, however long they take.
CAP_SECONDS = 600


# The false alarm the checkpoints provoke came about once in 600 opens: 2,000 showed it each
# time the in-flight check read the log again by its name.
@pytest.mark.parametrize("checkpoint_every, reads, pause", [(0, 100, 0.03), (6, 2000, 0)],
                         ids=["transactions", "checkpoints"])
def test_reader_beside_a_writer_sees_whole_transactions_and_no_corruption(
        tmp_path, capfd, checkpoint_every, reads, pause):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("INSERT INTO t (_key, i) VALUES ('seed', -1)")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(checkpoint_every)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=os.environ.copy())
    counts = []
    try:
        assert writer.stdout.readline().strip() == "ready"
        capfd.readouterr()
        deadline = time.monotonic() + CAP_SECONDS
        while len(counts) < reads and time.monotonic() < deadline:
            with DB.open_read_only(str(path)) as db:
                (row,) = db.query("SELECT COUNT(*) AS n FROM t")
                counts.append(json.loads(row.payload)["n"])
            time.sleep(pause)
        assert writer.poll() is None, writer.stderr.read()
    finally:
        writer.kill()
        writer.wait()
    err = capfd.readouterr().err
    assert "corrupt" not in err and "incomplete" not in err, err
    assert len(counts) == reads
    # The seed and whole transactions of ten, and the writer got on meanwhile.
    assert all((n - 1) % 10 == 0 for n in counts), counts
    assert counts[-1] > counts[0], counts
