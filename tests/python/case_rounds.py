"""How many rounds a randomized suite runs.

By default a fixed count, so that every machine runs the same cases whatever its speed: a
time budget would let a fast machine reach a case a slow one never does. Setting the suite's
seconds variable turns the run into a soak of that many seconds instead (at least one round),
and prints how many rounds it reached.
"""
import os
import sys
import time


def rounds(count, seconds_var, share=1.0):
    """Yields 0, 1, 2, …: `count` rounds, or with `seconds_var` set in the environment as many
    as start within that many seconds (times `share`, for a suite whose tests split one
    budget)."""
    budget = os.environ.get(seconds_var)
    if budget is None:
        yield from range(count)
        return
    deadline = time.monotonic() + float(budget) * share
    done = 0
    while done == 0 or time.monotonic() < deadline:
        yield done
        done += 1
    print(f"{seconds_var}={budget}: {done} rounds", file=sys.stderr)
