"""The type stub says what the module has: the same classes, methods and attributes, each
method with the parameters (names, kinds, defaults) that `inspect` reads from the module."""
import ast
import inspect
import pathlib

import pytest

import quorvel

STUB = pathlib.Path(__file__).parents[2] / "wrappers" / "python" / "quorvel.pyi"


def stub_classes():
    tree = ast.parse(STUB.read_text(), str(STUB))
    # A private protocol of the stub (a leading underscore) types parameters; the module has none.
    return {node.name: node for node in tree.body
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}


def is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def is_static(fn):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def stub_params(fn):
    """(name, kind, default) of each parameter, less the receiver of a method."""
    a = fn.args
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs] + [
        (p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    assert not a.vararg and not a.kwarg and not a.kwonlyargs, fn.name
    return params if is_static(fn) else params[1:]


def module_params(obj, drop_receiver):
    params = list(inspect.signature(obj).parameters.values())
    if drop_receiver:
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def module_members(cls):
    methods, attributes = set(), set()
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in ("__enter__", "__exit__"):
            continue
        if inspect.isgetsetdescriptor(value) or inspect.ismemberdescriptor(value):
            attributes.add(name)
        elif callable(value) or isinstance(value, staticmethod):
            methods.add(name)
    return methods, attributes


def test_the_stub_names_the_module_classes():
    assert set(stub_classes()) == set(quorvel.__all__)


@pytest.mark.parametrize("name", quorvel.__all__)
def test_the_stub_matches_each_class(name):
    cls = getattr(quorvel, name)
    node = stub_classes()[name]
    fns = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
    stub_methods = {n for n, f in fns.items() if not is_property(f) and n != "__new__"}
    stub_attributes = {n for n, f in fns.items() if is_property(f)}
    methods, attributes = module_members(cls)
    assert stub_methods == methods
    assert stub_attributes == attributes
    for method in sorted(methods):
        fn = fns[method]
        assert is_static(fn) == isinstance(vars(cls)[method], staticmethod), method
        assert stub_params(fn) == module_params(getattr(cls, method), not is_static(fn)), method
    if "__new__" in fns:
        assert stub_params(fns["__new__"]) == module_params(cls, False)
