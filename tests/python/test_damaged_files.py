"""Opening a directory whose data files were cut or damaged: the open (or, paged, the read)
raises OSError naming the file, or answers correctly; never the fatal error, never the bytes
of another document."""
import json
import os

import pytest

from quorvel import DB

OPENERS = {
    "writable": DB,
    "read_only": DB.open_read_only,
    "paged": DB.open_paged,
}


def doc(i):
    return {"_collection": "users", "i": i, "text": f"document number {i} " + "x" * (i % 7)}


def checkpoint_then_log(path, n=30, logged=3):
    """A checkpoint of n documents, then `logged` puts that only the log holds."""
    expected = {}
    with DB(str(path)) as db:
        for i in range(n):
            db.put(f"users/u{i}", json.dumps(doc(i)))
            expected[f"users/u{i}"] = doc(i)
        db.link("users/u1", "users/u2", "knows")
        db.compact()
        for i in range(n, n + logged):
            db.put(f"users/u{i}", json.dumps(doc(i)))
            expected[f"users/u{i}"] = doc(i)
    return expected


def read_all(db, expected):
    """Every document reads as itself or raises OSError; the slugs that raised."""
    failed = []
    for slug, want in expected.items():
        try:
            text = db.get(slug)
        except OSError:
            failed.append(slug)
            continue
        if text is not None:
            got = json.loads(text)
            assert {k: got.get(k) for k in want} == want, slug
    return failed


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("keep", [0.0, 0.5])
def test_short_payload_file_is_refused(tmp_path, opener, keep):
    path = tmp_path / "db"
    expected = checkpoint_then_log(path)
    payloads = path / "payloads.bin"
    os.truncate(payloads, int(os.path.getsize(payloads) * keep))
    if opener != "paged":
        with pytest.raises(OSError, match="payloads.bin"):
            OPENERS[opener](str(path))
        return
    # Paged: the records are checked as they are read.
    with OPENERS[opener](str(path)) as db:
        failed = read_all(db, expected)
        assert failed
        assert all(s.startswith("users/u") and int(s[7:]) < 30 for s in failed)
