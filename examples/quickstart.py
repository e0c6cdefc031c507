"""A first look at quorvel: an in-memory database used as a context manager."""
from quorvel import DB

with DB() as db:  # no path: everything lives in memory, no files are written
    print(db)  # DB(open)
print(db)  # DB(closed): leaving the block closed it

db = DB()
db.close()
db.close()  # closing twice is harmless
print("quickstart done")
