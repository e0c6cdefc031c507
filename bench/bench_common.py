"""What the Python benchmark drivers share: finding the compiled side of a benchmark, and
the table of figures whose answers both sides must agree on."""
import os
import sys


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


def print_checked(figures, first_column, width, digits, peer="sqlite3"):
    """Prints (name, our seconds, peer seconds, our check, peer check) rows with the speed-up
    (peer time / ours) and both checks, then stops with an error naming every row whose
    checks differ."""
    print(f"{first_column:<{width}} {'quorvel s':>10} {peer + ' s':>10} {'speed-up':>9}  "
          f"check: quorvel / {peer}")
    for name, q, s, q_check, s_check in figures:
        print(f"{name:<{width}} {q:>10.{digits}f} {s:>10.{digits}f} {s / q:>9.2f}  "
              f"{q_check} / {s_check}")
    wrong = [name for name, _, _, q_check, s_check in figures if q_check != s_check]
    if wrong:
        sys.exit("answers differ: " + ", ".join(wrong))
