"""Shrinking a failing randomized case: drop items while the failure remains."""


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


def drop_chunks_while_failing(items, fails):
    """A shorter list for which `fails` still holds: runs of half the list dropped while the
    failure remains, then of a quarter, and so on down to single items. Never offers an empty
    list."""
    chunk = max(1, len(items) // 2)
    while chunk >= 1:
        i = 0
        while i < len(items):
            fewer = items[:i] + items[i + chunk:]
            if fewer and fails(fewer):
                items = fewer
            else:
                i += chunk
        chunk //= 2
    return items
