"""What a power cut can leave of a directory, rebuilt from a record of what a process did to
it (the io_trace preload library writes the record).

A power cut keeps only what was synced. The rules are the conservative ones that ext4 and
XFS allow: a file's contents survive as of its last sync, later writes are lost; a create, a
rename, an unlink or a mkdir survives only once its directory was synced after it, so a
rename whose directory was not synced leaves the old name. As a second, torn, rule a file's
unsynced writes may also survive in part: a prefix of them, the last one cut at a random
length."""
import os
from dataclasses import dataclass, field

STEP_KINDS = frozenset("CWTRUMSD")  # the records that change the directory or make it durable


@dataclass
class Record:
    kind: str
    args: tuple
    data: bytes = b""


def parse(raw):
    """The records of a trace, in order."""
    out, at = [], 0
    while at < len(raw):
        end = raw.index(b"\n", at)
        line = raw[at:end].decode()
        at = end + 1
        kind, _, rest = line.partition(" ")
        if kind == "W":
            ino, off, n = (int(x) for x in rest.split())
            out.append(Record(kind, (ino, off), raw[at:at + n]))
            if raw[at + n:at + n + 1] != b"\n":
                raise ValueError(f"a write record of {n} bytes is cut short")
            at += n + 1
        elif kind == "K":
            out.append(Record(kind, (rest,)))
        elif kind in ("C", "O"):
            name, ino = rest.split()
            out.append(Record(kind, (name, int(ino))))
        elif kind in ("T", "S"):
            out.append(Record(kind, tuple(int(x) for x in rest.split())))
        elif kind in ("R", "U", "M", "D"):
            out.append(Record(kind, tuple(rest.split())))
        else:
            raise ValueError(f"unknown trace record {line!r}")
    return out


def parent(name):
    return os.path.dirname(name) or "."


@dataclass(eq=False)
class Inode:
    data: bytearray = field(default_factory=bytearray)
    synced: bytes = b""
    pending: list = field(default_factory=list)  # unsynced ("W", off, bytes) / ("T", len)

    def change(self, op):
        apply_op(self.data, op)
        self.pending.append(op)


def apply_op(buf, op):
    if op[0] == "W":
        _, off, data = op
        if len(buf) < off:
            buf.extend(bytes(off - len(buf)))
        buf[off:off + len(data)] = data
    else:
        del buf[op[1]:]
        buf.extend(bytes(op[1] - len(buf)))


class Replay:
    """The directory as the process saw it, and as a power cut would leave it."""

    def __init__(self, files=None):
        # Files present, and durable, before the record starts.
        self.now, self.durable = {}, {}
        self.dirs_now, self.dirs_durable = set(), set()
        for name, data in (files or {}).items():
            node = Inode(bytearray(data), bytes(data))
            self.now[name] = self.durable[name] = node
        self.by_ino = {}
        self.dirty = set()  # directories with entry changes since their last sync
        self.useless_syncs = []  # (step, record) of syncs that made nothing more durable
        self.steps = 0

    def apply(self, rec):
        k, a = rec.kind, rec.args
        if k == "C":
            node = self.by_ino[a[1]] = Inode()
            self.now[a[0]] = node
            self.dirty.add(parent(a[0]))
        elif k == "O":
            if a[0] not in self.now:
                raise ValueError(f"{a[0]} opened but never seen")
            self.by_ino[a[1]] = self.now[a[0]]
        elif k == "W":
            self.by_ino[a[0]].change(("W", a[1], rec.data))
        elif k == "T":
            self.by_ino[a[0]].change(("T", a[1]))
        elif k == "R":
            self.now[a[1]] = self.now.pop(a[0])
            self.dirty.update((parent(a[0]), parent(a[1])))
        elif k == "U":
            if self.now.pop(a[0], None) is None:
                self.dirs_now.discard(a[0])
            self.dirty.add(parent(a[0]))
        elif k == "M":
            self.dirs_now.add(a[0])
            self.dirty.add(parent(a[0]))
        elif k == "S":
            node = self.by_ino[a[0]]
            if not node.pending:
                self.useless_syncs.append((self.steps, rec))
            node.synced, node.pending = bytes(node.data), []
        elif k == "D":
            d = a[0]
            if d not in self.dirty:
                self.useless_syncs.append((self.steps, rec))
            self.dirty.discard(d)
            for ns_now, ns_durable in ((self.now, self.durable),
                                       (self.dirs_now, self.dirs_durable)):
                for name in [n for n in ns_durable if parent(n) == d]:
                    if isinstance(ns_durable, dict):
                        del ns_durable[name]
                    else:
                        ns_durable.discard(name)
                for name in [n for n in ns_now if parent(n) == d]:
                    if isinstance(ns_durable, dict):
                        ns_durable[name] = ns_now[name]
                    else:
                        ns_durable.add(name)
        if k in STEP_KINDS:
            self.steps += 1

    def _reachable(self, name):
        d = parent(name)
        while d != ".":
            if d not in self.dirs_durable:
                return False
            d = parent(d)
        return True

    def after_power_cut(self, rng=None):
        """{name: bytes, dir: None} of what a power cut now leaves. With rng, each file keeps
        a random prefix of its unsynced writes, the last of them torn at a random length."""
        out = {d: None for d in self.dirs_durable if self._reachable(d)}
        for name, node in self.durable.items():
            if not self._reachable(name):
                continue
            data = bytearray(node.synced)
            if rng is not None and node.pending:
                keep = rng.randrange(len(node.pending) + 1)
                for op in node.pending[:keep]:
                    apply_op(data, op)
                if keep < len(node.pending) and node.pending[keep][0] == "W":
                    _, off, part = node.pending[keep]
                    apply_op(data, ("W", off, part[:rng.randrange(len(part) + 1)]))
            out[name] = bytes(data)
        return out


def power_cuts(records, files=None):
    """For every k from 0 to the number of steps: (k, marks, replay) with the first k steps
    applied and every mark made before the next step (the calls that had returned)."""
    replay, marks = Replay(files), []
    for rec in records:
        if rec.kind == "K":
            marks.append(rec.args[0])
            continue
        if rec.kind in STEP_KINDS:
            yield replay.steps, list(marks), replay
        replay.apply(rec)
    yield replay.steps, list(marks), replay


def materialize(tree, dest):
    os.makedirs(dest)
    for name in sorted(n for n, v in tree.items() if v is None):
        os.makedirs(os.path.join(dest, name), exist_ok=True)
    for name, data in tree.items():
        if data is not None:
            with open(os.path.join(dest, name), "wb") as f:
                f.write(data)
