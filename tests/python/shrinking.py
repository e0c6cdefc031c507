"""Shrinking a failing randomized case: drop one item at a time while the failure remains."""


def drop_while_failing(items, fails):
    """The shortest list reached by dropping items one at a time for which `fails` still holds."""
    i = 0
    while i < len(items):
        fewer = items[:i] + items[i + 1:]
        if fails(fewer):
            items = fewer
        else:
            i += 1
    return items
