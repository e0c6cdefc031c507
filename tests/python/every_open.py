"""One database state seen through each way of opening it: live, after a reopen that replays
the log, after a checkpoint and reopen, and through a paged open."""
from quorvel import DB


def on_every_open(tmp_path, write, check):
    """write(db) on a fresh durable database, then check(db, road) on each road."""
    path = str(tmp_path / "db")
    with DB(path) as db:
        write(db)
        check(db, "live")
    with DB(path) as db:
        check(db, "log replay")
        db.compact()
    with DB(path) as db:
        check(db, "checkpoint")
    db = DB.open_paged(path)
    try:
        check(db, "paged")
    finally:
        db.close()
