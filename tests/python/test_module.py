"""The module's surface: classes, docstrings, signatures, construction rules."""
import importlib
import inspect
import pydoc

import pytest

import quorvel
from quorvel import DB, EdgeHit, Hit, PreparedQuery


def test_module_all_and_reimport():
    assert quorvel.__all__ == ["DB", "Hit", "EdgeHit", "PreparedQuery"]
    assert importlib.import_module("quorvel") is quorvel
    assert quorvel.__doc__ == ""


@pytest.mark.parametrize("cls", [DB, Hit, EdgeHit, PreparedQuery])
def test_classes_belong_to_the_module(cls):
    assert cls.__module__ == "quorvel"
    assert cls.__bases__ == (object,)
    assert cls.__name__ in quorvel.__all__
    assert repr(cls) == f"<class 'quorvel.{cls.__name__}'>"


@pytest.mark.parametrize("cls", [DB, Hit, EdgeHit, PreparedQuery])
def test_help_names_the_module(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert text.startswith(f"Python Library Documentation: class {cls.__name__} in module quorvel\n")


def test_every_method_has_a_signature():
    for name, value in vars(DB).items():
        if callable(value) and not name.startswith("_") or name in ("__enter__", "__exit__"):
            inspect.signature(getattr(DB, name))  # raises where a signature cannot be read


def test_db_docstring_and_signature():
    assert str(inspect.signature(DB)) == "(path=None)"
    assert DB.__doc__.startswith("An embedded graph + document database.\n\nExample::\n")
    assert 'db = DB("./data")       # persistent (WAL-backed)' in DB.__doc__
    assert DB.__doc__.endswith("print(h.slug, h.payload)   # payload is a JSON string")


def test_method_signatures():
    assert DB.close.__text_signature__ == "($self)"
    assert DB.__exit__.__text_signature__ == "($self, _et, _ev, _tb)"
    assert DB.close.__doc__.startswith("Close the database")


def test_result_class_docstrings():
    assert Hit.__doc__.startswith("A single result row from a query.")
    assert "``json.loads(hit.payload)``" in Hit.__doc__
    assert EdgeHit.__doc__.startswith("A resolved edge from a graph query")
    assert PreparedQuery.__doc__.startswith("A prepared (compiled) query \u2014 from")
    assert Hit.payload.__doc__ == "Raw JSON string \u2014 call json.loads() on the Python side."


@pytest.mark.parametrize("cls", [Hit, EdgeHit, PreparedQuery])
def test_result_classes_cannot_be_built_or_derived(cls):
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {cls.__name__}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_db_can_be_subclassed():
    class MyDB(DB):
        def hello(self):
            return "hi"

    db = MyDB()
    assert isinstance(db, DB) and db.hello() == "hi"
    assert repr(db) == "DB(open)"
    db.close()
    assert repr(db) == "DB(closed)"
