"""What a batch load into memory costs beside its time: put_many into fresh in-memory databases
against sqlite3's executemany into fresh in-memory databases, call by call, with the process's
CPU time split into user and system time, the minor page faults (each a 4 KiB page touched for
the first time) and what they come to per document.

Same generated documents as bench/documents.py, one process run, both sides in turns. The first
call of each side is shown apart from the median of the later ones: a first call pays for what
the process had not yet set up (fresh heap, lazily made tables), which a user's first database
pays too. Usage: python3 bench/put_memory.py [N] [CALLS]   (default: 100000 5)

Columns: wall ms; user and sys ms of the whole process (helper threads included); the calling
thread's CPU ms; minor faults; bytes of first-touched pages per document (faults x 4 KiB / N).
"""
import os
import resource
import sqlite3
import statistics
import sys
import time

from documents import make_pairs
from quorvel import DB

SCHEMA = "CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT)"
INSERT = "INSERT INTO docs (slug, body) VALUES (?, ?)"


def measured(load):
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = resource.getrusage(resource.RUSAGE_THREAD)
    w = time.perf_counter()
    load()
    w = time.perf_counter() - w
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    t1 = resource.getrusage(resource.RUSAGE_THREAD)
    own = (t1.ru_utime - t0.ru_utime) + (t1.ru_stime - t0.ru_stime)
    return (w * 1e3, (r1.ru_utime - r0.ru_utime) * 1e3, (r1.ru_stime - r0.ru_stime) * 1e3,
            own * 1e3, r1.ru_minflt - r0.ru_minflt)


def quorvel_call(pairs):
    db = DB()
    row = measured(lambda: db.put_many(pairs))
    assert db.node_count() == len(pairs)
    db.close()
    return row


def sqlite_call(pairs):
    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.execute(SCHEMA)

    def load():
        conn.execute("BEGIN")
        conn.executemany(INSERT, pairs)
        conn.execute("COMMIT")

    row = measured(load)
    assert conn.execute("SELECT count(*) FROM docs").fetchone()[0] == len(pairs)
    conn.close()
    return row


def show(name, label, row, n):
    wall, user, sys_, own, faults = row
    print(f"{name:<8} {label:<12} {wall:>8.1f} {user:>7.0f} {sys_:>6.0f} {own:>8.1f} "
          f"{faults:>8.0f} {faults * 4096 / n:>9.0f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    pairs = make_pairs(n)
    print(f"put_many vs sqlite3 {sqlite3.sqlite_version} executemany, {n} documents of "
          f"{sum(len(j) for _, j in pairs) / n:.0f} bytes (cores: {os.cpu_count()})")
    print("threads: quorvel 1 caller, with up to 2 pool threads scanning the texts ahead of it "
          "and its page-faulting helpers (both counted in user/sys), sqlite3 1; "
          "checked: each side holds every document after each call")
    runs = {"quorvel": [], "sqlite3": []}
    for _ in range(calls):
        runs["quorvel"].append(quorvel_call(pairs))
        runs["sqlite3"].append(sqlite_call(pairs))
    print(f"{'side':<8} {'call':<12} {'wall ms':>8} {'user':>7} {'sys':>6} {'caller':>8} "
          f"{'minflt':>8} {'B/doc':>9}")
    medians = {}
    for name, rows in runs.items():
        show(name, "first", rows[0], n)
        later = rows[1:] or rows
        medians[name] = [statistics.median(r[i] for r in later) for i in range(5)]
        show(name, "later median", medians[name], n)
    print(f"speed-up of put_many over executemany (later medians): "
          f"{medians['sqlite3'][0] / medians['quorvel'][0]:.2f}x; first calls: "
          f"{runs['sqlite3'][0][0] / runs['quorvel'][0][0]:.2f}x")


if __name__ == "__main__":
    main()
