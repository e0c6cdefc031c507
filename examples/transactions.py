"""Transactions: SQL writes between BEGIN and COMMIT are held back and applied together at
COMMIT; ROLLBACK drops them; a COMMIT whose statement fails leaves nothing of the
transaction behind, in memory or in the log. `put` and `link` are not part of a SQL
transaction: they apply at once. Checks its own answers."""
import json
import tempfile
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def balances(db: DB) -> dict[str, int]:
    return {doc(h.payload)["name"]: doc(h.payload)["balance"]
            for h in db.query("SELECT name, balance FROM accounts")}


with tempfile.TemporaryDirectory() as path:
    with DB(path) as db:
        db.execute("INSERT INTO accounts (_key, name, balance) VALUES "
                   "('a', 'Ana', 100), ('b', 'Ben', 50)")

        # Inside BEGIN a write returns 0 and changes nothing yet; COMMIT applies them all
        # and returns the total count.
        db.execute("BEGIN")
        assert db.execute("UPDATE accounts SET balance = 70 WHERE name = 'Ana'") == 0
        assert db.execute("UPDATE accounts SET balance = 80 WHERE name = 'Ben'") == 0
        print("inside BEGIN:", balances(db))
        assert balances(db) == {"Ana": 100, "Ben": 50}
        assert db.execute("COMMIT") == 2
        print("after COMMIT:", balances(db))
        assert balances(db) == {"Ana": 70, "Ben": 80}

        db.execute("BEGIN")
        db.execute("DELETE FROM accounts")
        db.execute("ROLLBACK")
        assert balances(db) == {"Ana": 70, "Ben": 80}

        # The third statement fails at COMMIT: the first two are taken back.
        db.execute("BEGIN")
        db.execute("UPDATE accounts SET balance = 0 WHERE name = 'Ana'")
        db.execute("INSERT INTO accounts (_key, name, balance) VALUES ('c', 'Cy', 5)")
        db.execute("DROP TABLE no_such_table")
        try:
            db.execute("COMMIT")
            raise AssertionError("the COMMIT should have failed")
        except OSError as e:
            print("COMMIT failed:", e)
        print("after the failed COMMIT:", balances(db))
        assert balances(db) == {"Ana": 70, "Ben": 80}

        # put and link are not statements: inside BEGIN they apply at once, and a ROLLBACK
        # does not take them back.
        db.execute("BEGIN")
        db.put("accounts/d", '{"_collection":"accounts","name":"Dee","balance":1}')
        db.execute("ROLLBACK")
        assert balances(db) == {"Ana": 70, "Ben": 80, "Dee": 1}

    with DB(path) as db:  # the log holds exactly what was applied
        print("after reopen:", balances(db))
        assert balances(db) == {"Ana": 70, "Ben": 80, "Dee": 1}
print("transactions: ok")
