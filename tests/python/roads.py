"""One state checked on each road a user opens it by: the live database, a log replay (reopen
without COMPACT), a checkpoint reopen (COMPACT, then reopen) and a paged open."""
from quorvel import DB


def on_every_road(tmp_path, load, change, check, compact_between=False):
    """`load` then `change` run on a durable database (with a COMPACT between them when
    `compact_between`, so that `change` meets documents and vectors already in the files);
    `check(db, road)` then runs on every road."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        load(db)
        if compact_between:
            db.compact()
        change(db)
        check(db, "live")
    with DB(path) as db:
        check(db, "log replay")
        db.compact()
    with DB(path) as db:
        check(db, "checkpoint reopen")
    with DB.open_paged(path) as db:
        check(db, "paged open")
