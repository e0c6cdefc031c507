"""The outcome of a query that raised, for the differential and reference tests."""


class Raised:
    """An error a query ended in. It equals nothing, not even the same error on another road:
    every generated query has an answer, so roads failing alike never agree."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return False

    __hash__ = None

    def __repr__(self):
        return f"error: {self.text}"
