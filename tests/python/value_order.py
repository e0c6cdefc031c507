"""The one order of values a SELECT sorts by, as a Python sort key: missing < null < false <
true < numbers (by exact value, as Python compares int and float, so 0 and -0.0 tie and
2^53 + 1 sorts after 2^53) < strings by their UTF-8 bytes < arrays and
objects, which all tie. Python's sort is stable in both directions, like the engine's. And
the key under which values meet as one in groups, DISTINCT, UNION and COUNT(DISTINCT)."""
import json

MISSING = object()  # a member the document does not have


def rank(v):
    if v is MISSING:
        return (0,)
    if v is None:
        return (1,)
    if isinstance(v, bool):
        return (2 + int(v),)
    if isinstance(v, (int, float)):
        return (4, v)
    if isinstance(v, str):
        return (5, v.encode())
    return (6,)


def value_key(v):
    """The JSON text, so 1 and 1.0 are two values, except that the float zero is one value
    (-0.0 and 0.0, equal to IEEE) wherever it stands, inside arrays and objects too."""
    if v is MISSING:
        return "<missing>"
    return json.dumps(_one_zero(v), sort_keys=True)


def _one_zero(v):
    if isinstance(v, float) and v == 0:
        return 0.0
    if isinstance(v, list):
        return [_one_zero(x) for x in v]
    if isinstance(v, dict):
        return {k: _one_zero(x) for k, x in v.items()}
    return v
