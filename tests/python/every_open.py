"""One database state seen through each way of opening it: live, after a reopen that replays
the log, after a checkpoint and reopen, and through a paged open."""
from roads import on_every_road


def on_every_open(tmp_path, write, check):
    """write(db) on a fresh durable database, then check(db, road) on each road."""
    on_every_road(tmp_path, write, lambda db: None, check)
