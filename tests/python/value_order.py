"""The one order of values a SELECT sorts by, as a Python sort key: missing < null < false <
true < numbers (as floats, so 0 and -0.0 tie) < strings by their UTF-8 bytes < arrays and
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
        return (4, float(v))
    if isinstance(v, str):
        return (5, v.encode())
    return (6,)


def value_key(v):
    """Numbers by value, as `=` holds them at the top level (0 and -0.0, 1 and 1.0 meet;
    integers are exact); anything else by its JSON text, numbers inside included."""
    if v is MISSING:
        return "<missing>"
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return json.dumps(int(v) if v == int(v) else v)
    return json.dumps(v, sort_keys=True)
