"""LIKE as the engine reads a pattern, for the reference evaluators of the tests."""


def like_match(text, pattern):
    """Containment: the pieces between '%' occur in order, without overlapping; the pattern's
    white space at both ends is not part of it; '_' is an ordinary character."""
    pieces = [p for p in pattern.strip().split("%") if p]
    at = 0
    for piece in pieces:
        found = text.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return True
