"""The writer's lock as a program that starts processes sees it: a closed database is free
to open again at once, whatever children the program forked meanwhile, while a second open
of a directory that is open, in this process or another, is refused."""
import os
import subprocess
import sys
import textwrap

LOCKED = "database is locked by another process"


def run_script(body, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body), *args], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_a_fork_pool_started_while_open_does_not_keep_the_lock_after_close(tmp_path):
    out = run_script("""
        import json, multiprocessing, subprocess, sys
        from quorvel import DB
        path = sys.argv[1]
        other = [sys.executable, "-c", "import sys; from quorvel import DB; DB(sys.argv[1])", path]
        db = DB(path)
        db.put("a", '{"v": 1}')
        with multiprocessing.get_context("fork").Pool(2) as pool:
            assert pool.map(abs, [-1, -2]) == [1, 2]
            # Held against another process and against this one.
            refused = subprocess.run(other, capture_output=True, text=True)
            assert refused.returncode != 0 and "%(locked)s" in refused.stderr, refused.stderr
            try:
                DB(path)
            except OSError as e:
                assert str(e) == "%(locked)s", e
            else:
                raise AssertionError("a second open in the same process was accepted")
            db.close()
            # The workers forked while it was open are still alive.
            again = DB(path)
            assert json.loads(again.get("a"))["v"] == 1
            again.close()
            assert subprocess.run(other).returncode == 0
        print("ok")
    """ % {"locked": LOCKED}, str(tmp_path / "db"))
    assert out.strip() == "ok"


def test_close_and_reopen_beside_a_thread_that_starts_subprocesses(tmp_path):
    # A child holds every descriptor between its fork and its exec, close-on-exec or not.
    out = run_script("""
        import subprocess, sys, threading
        from quorvel import DB
        path = sys.argv[1]
        stop = threading.Event()
        def spawn():
            while not stop.is_set():
                subprocess.run(["true"])
        t = threading.Thread(target=spawn)
        t.start()
        refused = 0
        try:
            for i in range(600):
                try:
                    DB(path).close()
                except OSError as e:
                    assert str(e) == "%(locked)s", e
                    refused += 1
        finally:
            stop.set()
            t.join()
        print(refused)
    """ % {"locked": LOCKED}, str(tmp_path / "db"))
    assert out.strip() == "0"
