"""Opening an in-memory DB, closing it, and the context manager."""
import os

import pytest

from quorvel import DB


def test_in_memory_db_writes_no_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for db in (DB(), DB(None), DB(path=None)):
        assert repr(db) == "DB(open)"
        db.close()
    assert os.listdir(tmp_path) == []


def test_close_is_idempotent():
    db = DB()
    assert db.close() is None
    assert db.close() is None
    assert repr(db) == "DB(closed)"


def test_with_block_closes_and_returns_self():
    with DB() as db:
        assert repr(db) == "DB(open)"
    assert repr(db) == "DB(closed)"


def test_with_block_propagates_exception_after_closing():
    db = DB()
    with pytest.raises(ValueError, match="boom"):
        with db:
            raise ValueError("boom")
    assert repr(db) == "DB(closed)"


def test_enter_and_exit_on_closed_db():
    db = DB()
    db.close()
    assert db.__enter__() is db
    assert db.__exit__(None, None, None) is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: DB("a", "b"), "DB.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: DB(paht="x"), "DB.__new__() got an unexpected keyword argument 'paht'"),
        (lambda: DB("x", path="y"), "DB.__new__() got multiple values for argument 'path'"),
        (lambda: DB(5), "argument 'path': 'int' object cannot be converted to 'str'"),
        (lambda: DB().__exit__(None), "DB.__exit__() missing 2 required positional arguments: '_ev' and '_tb'"),
        (lambda: DB().__exit__(), "DB.__exit__() missing 3 required positional arguments: '_et', '_ev', and '_tb'"),
        (lambda: DB().__exit__(1, 2, 3, 4), "DB.__exit__() takes 3 positional arguments but 4 were given"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_path_object_refused():
    import pathlib

    with pytest.raises(TypeError, match="argument 'path'"):
        DB(pathlib.Path("x"))
