"""What the Python benchmark drivers share: finding the compiled side of a benchmark."""
import os


def find_driver(name, explicit=None):
    """Path of the benchmark binary `name` (built with -DQV_BUILD_BENCH=ON): the explicit
    path when given, else next to a build directory on PYTHONPATH, else build/bench."""
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            candidates.append(os.path.join(os.path.dirname(entry), "bench", name))
    candidates.append(os.path.join(here, "..", "build", "bench", name))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None
