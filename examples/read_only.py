"""Reading beside a writer: DB.open_read_only opens a directory that another DB holds for
writing, reads the state at its open, refuses writes and changes nothing on disk. Checks its
own answers."""
import json
import os
import tempfile
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def names(db: DB) -> list[str]:
    return sorted(doc(h.payload)["name"] for h in db.query("SELECT name FROM cities"))


with tempfile.TemporaryDirectory() as path:
    writer = DB(path)
    writer.put("cities/oslo", '{"_collection":"cities","name":"Oslo"}')
    writer.put("cities/rome", '{"_collection":"cities","name":"Rome"}')
    before = set(os.listdir(path))

    reader = DB.open_read_only(path)  # no lock needed: the writer stays open
    print("reader sees:", names(reader))
    assert names(reader) == ["Oslo", "Rome"]
    try:
        reader.put("cities/lima", '{"_collection":"cities","name":"Lima"}')
        raise AssertionError("a read-only DB should refuse writes")
    except OSError as e:
        print("write refused:", e)

    # The reader keeps the state it opened; a new reader sees the writer's later writes.
    writer.put("cities/kyiv", '{"_collection":"cities","name":"Kyiv"}')
    assert names(reader) == ["Oslo", "Rome"]
    reader.close()
    with DB.open_read_only(path) as again:
        print("a new reader sees:", names(again))
        assert names(again) == ["Kyiv", "Oslo", "Rome"]
    writer.close()
    assert set(os.listdir(path)) == before  # the readers left no file of their own
print("read_only: ok")
