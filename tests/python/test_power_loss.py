"""A database directory survives a power cut at any step of the crash workload.

The workload runs once with the io_trace library preloaded, which records every change it
makes to its directory and every sync. From that record, power_loss rebuilds, for each step,
what a power cut there could leave (unsynced writes lost, or kept in part; entries not
yet synced into their directory lost). Each such directory must open read-only, then
writable, then read-only again, every open showing the same state: every call acknowledged
before the cut, and a prefix of the one in flight, like after a crash of the process. Then
its views must refresh as those of that state do.

Every step is checked, the torn rule with TORN_CUTS random lengths per step from a fixed
seed; QV_POWER_LOSS_TORN=<n> tries n instead."""
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import power_loss as pl
import quorvel
from quorvel import DB
from test_crash_recovery import WORKLOAD, allowed_states, listing, state, views

TRACE_LIB = Path(quorvel.__file__).resolve().parent.parent / "testlib" / "libqv_io_trace.so"
TORN_CUTS = int(os.environ.get("QV_POWER_LOSS_TORN", "3"))
SEED = 39


def rec(line, data=b""):
    return pl.parse(line.encode() + b"\n" + (data + b"\n" if data else b""))


def trace(*lines):
    """Records from lines; a write's bytes follow its line, as "W ino off|bytes"."""
    out = []
    for line in lines:
        if line.startswith("W "):
            head, data = line.split("|")
            ino, off = head.split()[1:]
            out += rec(f"W {ino} {off} {len(data)}", data.encode())
        else:
            out += rec(line)
    return out


def cut_after(records, files=None, rng=None):
    """What a power cut after all of records leaves."""
    replay = pl.Replay(files)
    for r in records:
        replay.apply(r)
    return replay.after_power_cut(rng), replay


# Each rule as a small record and the directory a cut at its end leaves.
RULES = [
    ("unsynced write is lost", {"a": b"old"},
     ["O a 1", "W 1 0|new!"], {"a": b"old"}),
    ("synced write survives, later one lost", {"a": b""},
     ["O a 1", "W 1 0|one", "S 1", "W 1 3|two"], {"a": b"one"}),
    ("new file needs its directory synced", {},
     ["C a 1", "W 1 0|x", "S 1"], {}),
    ("new file after directory sync, contents as of its sync", {},
     ["C a 1", "W 1 0|x", "D .", "W 1 1|y"], {"a": b""}),
    ("rename without directory sync leaves the old name", {"a": b"old"},
     ["C a.tmp 1", "W 1 0|new", "S 1", "D .", "R a.tmp a"], {"a": b"old", "a.tmp": b"new"}),
    ("rename with directory sync replaces", {"a": b"old"},
     ["C a.tmp 1", "W 1 0|new", "S 1", "R a.tmp a", "D ."], {"a": b"new"}),
    ("unlink without directory sync keeps the file", {"a": b"x"},
     ["U a"], {"a": b"x"}),
    ("unlink with directory sync removes it", {"a": b"x"},
     ["U a", "D ."], {}),
    ("unsynced truncate is lost", {"a": b"abc"},
     ["O a 1", "T 1 0"], {"a": b"abc"}),
    ("a file in an unsynced new directory is lost", {},
     ["M d", "C d/a 1", "S 1", "D d"], {}),
    ("a file in a synced new directory survives", {},
     ["M d", "D .", "C d/a 1", "W 1 0|z", "S 1", "D d"], {"d": None, "d/a": b"z"}),
    ("an inode number reused after unlink is a new file", {"a": b"old"},
     ["O a 1", "U a", "C b 1", "W 1 0|b", "S 1"], {"a": b"old"}),
]


@pytest.mark.parametrize("files,lines,expected", [r[1:] for r in RULES],
                         ids=[r[0] for r in RULES])
def test_power_cut_keeps_only_what_was_synced(files, lines, expected):
    assert cut_after(trace(*lines), files)[0] == expected


def test_torn_rule_keeps_a_prefix_of_the_unsynced_writes():
    records = trace("O a 1", "W 1 3|defgh", "W 1 8|ijk")
    seen = set()
    rng = random.Random(1)
    for _ in range(200):
        got = cut_after(records, {"a": b"abc"}, rng)[0]["a"]
        assert b"abcdefghijk".startswith(got)
        seen.add(got)
    # Every length from nothing kept to all kept turns up.
    assert seen == {b"abcdefghijk"[:n] for n in range(3, 12)}


def test_useless_syncs_are_reported():
    records = trace("C a 1", "W 1 0|x", "S 1", "S 1", "D .", "D .", "O a 2", "S 2")
    _, replay = cut_after(records)
    assert [(step, r.kind) for step, r in replay.useless_syncs] == [(3, "S"), (5, "D"), (6, "S")]


def test_marks_are_the_calls_returned_before_the_next_step():
    records = trace("K open", "C a 1", "K 0", "K 1", "S 1", "K 2")
    got = [(k, marks) for k, marks, _ in pl.power_cuts(records)]
    assert got == [(0, ["open"]), (1, ["open", "0", "1"]), (2, ["open", "0", "1", "2"])]


def test_parse_refuses_a_write_cut_short():
    with pytest.raises(ValueError):
        pl.parse(b"W 1 0 5\nabc")


def record_workload(tmp_path, env):
    # The tracer is built with the C++ tests; a missing one is a failure, not a skip.
    assert TRACE_LIB.exists(), f"{TRACE_LIB} is not built"
    db, ack, out = tmp_path / "traced", tmp_path / "traced.ack", tmp_path / "trace"
    db.mkdir()
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(TRACE_LIB),
                QV_IO_TRACE=str(out), QV_IO_TRACE_ROOT=os.path.realpath(db),
                QV_IO_TRACE_MARK=os.path.realpath(ack), **env)
    done = subprocess.run([sys.executable, WORKLOAD, str(db), str(ack)], env=full,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    records = pl.parse(out.read_bytes())
    # The record is faithful: replayed without a cut, it is the directory the workload left.
    replay = pl.Replay()
    for r in records:
        replay.apply(r)
    assert {n: bytes(node.data) for n, node in replay.now.items()} == {
        n: (db / n).read_bytes() for n in os.listdir(db)}
    return records, ack.read_text().split()


def check_directory(path, acks, cache):
    key = tuple(acks)
    if key not in cache:
        cache[key] = allowed_states(acks)
    before = listing(path)
    with DB.open_read_only(str(path)) as db:
        seen = state(db)
    assert listing(path) == before, "a read-only open changed the directory"
    assert seen in [s for s, _ in cache[key]]
    with DB(str(path)) as db:
        assert state(db) == seen
    with DB.open_read_only(str(path)) as db:
        assert state(db) == seen
    # The views the state defines, and no others: a view is never left without its rows.
    # REFRESH writes, so this comes last.
    with DB(str(path)) as db:
        assert views(db) in [v for s, v in cache[key] if s == seen]


@pytest.mark.parametrize("env", [{}, {"QV_WORKLOAD_PAGED": "1"}], ids=["plain", "paged"])
def test_every_power_cut_of_the_workload_recovers(tmp_path, env):
    started = time.monotonic()
    records, final_acks = record_workload(tmp_path, env)
    steps = sum(r.kind in pl.STEP_KINDS for r in records)
    rng = random.Random(SEED)
    cache, checked = {}, 0
    for k, marks, replay in pl.power_cuts(records):
        trees = [("lost", replay.after_power_cut())]
        if any(node.pending for node in replay.durable.values()):
            trees += [(f"torn{i}", replay.after_power_cut(rng)) for i in range(TORN_CUTS)]
        for rule, tree in trees:
            path = tmp_path / f"cut{k}-{rule}"
            pl.materialize(tree, path)
            try:
                check_directory(path, marks, cache)
            except Exception as e:  # a failed open too
                raise AssertionError(f"after a power cut at step {k} under the {rule} rule "
                                     f"(acknowledged: {marks})") from e
            shutil.rmtree(path)  # a failing one is kept to look at
            checked += 1
    assert marks == final_acks and "closed" in marks
    useless = [f"{step}:{r.kind} {' '.join(map(str, r.args))}" for step, r in replay.useless_syncs]
    print(f"\n{steps} steps, {checked} power cuts checked in {time.monotonic() - started:.1f}s; "
          f"{len(useless)} syncs that protect nothing: {useless}")
