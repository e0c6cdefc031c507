"""Graph queries that would hold more rows than memory allows end with the query's memory
budget error, promptly, and leave the process and the database usable. Run in a child
process whose address space is capped, so that a query the budget misses fails the test
instead of exhausting the machine: at 2 GB the budget ends every query; under a cap too
tight for the budget the heap runs out first, and the query still ends with a query error
rather than the fatal error or a crash."""
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(r'''
    import json, resource, sys, time
    cap = int(sys.argv[1]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    from quorvel import DB

    d = DB()
    # Two nodes, each linked to both: every hop doubles the walks.
    for k in "ab":
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k, "pad": "x" * 40}))
    for x in "ab":
        for y in "ab":
            d.link(f"p/{x}", f"p/{y}", "k")
    d.put_many([(f"x/{i}", json.dumps({"_collection": "x", "i": i})) for i in range(3000)])
    cases = [
        "SELECT a._key AS k FROM MATCH (a:p)" + "-[:k]->()" * 18,
        "SELECT a._key AS k FROM MATCH (a:p)" + "-[:k]->()" * 24,
        # Aggregation inputs: the start's documents are grouped over every walk.
        "SELECT COUNT(DISTINCT a.pad) AS n FROM MATCH (a:p)" + "-[:k]->()" * 22 + "-[:k]->(z)",
        "SELECT a._key AS k FROM MATCH (a:p)" + " WITH a MATCH (a)-[:k]->(c)" * 24,
        "SELECT a._key AS k, c._key AS c FROM MATCH (a:p)" + " WITH a MATCH (a)-[:k]->(c)" * 24,
        "SELECT x.i AS i, y.i AS j FROM x AS x, x AS y",
        "SELECT a._key AS k, x.i AS i FROM MATCH (a:p)" + "-[:k]->()" * 10 + ", x AS x",
    ]
    for sql in cases:
        t0 = time.perf_counter()
        try:
            n = len(d.query(sql))
            outcome = f"answered {n} rows"
        except OSError as e:
            outcome = str(e)
        print(json.dumps({"sql": sql[:60], "outcome": outcome,
                          "seconds": time.perf_counter() - t0}), flush=True)
    # A count of the product holds no row, so it answers under any cap the others end under.
    print(json.dumps({"count": d.query("SELECT COUNT(*) AS n FROM x AS x, x AS y")[0].payload}))
    # Still usable: the same database answers a small query.
    print(json.dumps({"after": len(d.query("SELECT a._key AS k FROM MATCH (a:p)-[:k]->(b)"))}))
    d.close()
''')


def run_child(cap_mib):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(cap_mib)], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:])
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    # Still usable afterwards: the same database answers a small query.
    assert lines[-1] == {"after": 4}
    assert lines[-2] == {"count": '{"n":9000000}'}, lines[-2]
    # How long each case takes is printed, not asserted: the budgets end the queries, and
    # the child's timeout above catches a hang.
    return [line["outcome"] for line in lines[:-2]]


def test_graph_queries_end_with_the_memory_budget_under_a_2gb_cap():
    outcomes = run_child(2048)
    assert all("memory budget" in o or "work budget" in o for o in outcomes), outcomes
    assert sum("memory budget" in o for o in outcomes) >= len(outcomes) - 1, outcomes


def test_running_out_of_memory_ends_the_query_not_the_process():
    outcomes = run_child(640)
    assert all("memory budget" in o or "ran out of memory" in o or "work budget" in o
               for o in outcomes), outcomes
    assert any("ran out of memory" in o for o in outcomes), outcomes
