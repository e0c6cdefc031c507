# make demo   - set up the build, install the module, run the quickstart, then every other example
# make test   - set up, build once, run the C++ tests (ctest) and the Python tests (pytest)
# make bench  - build and run the benchmarks
# make asan-test - build the "asan" preset and run the decoder, fuzz and damaged-file suites
# make tsan-test - build the "tsan" preset and run the suites and Python tests of parallel work
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: bootstrap build demo test asan-test tsan-test bench clean

bootstrap:
	@PYTHON=$(PYTHON) bash scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only what the build needs: the test-only packages stay out of the user's Python.
demo:
	@PYTHON=$(PYTHON) bash scripts/bootstrap --demo
	$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore .
	cd examples && $(PYTHON) quickstart.py && for f in $(filter-out quickstart.py,$(notdir $(wildcard examples/*.py))); do \
	  echo "== $$f"; $(PYTHON) $$f || exit 1; done

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

# The suites that feed bytes from outside (files, log frames, query text; damaged, truncated
# or random) to a decoder, or rewrite a user's query text at token positions (a view's text
# when its table or column is renamed). That a decoder never reads outside its bytes only the sanitizers
# can see; the rest of the C++ suite gains little from them and would double CI's time.
# The query, statement and object-store suites run whole: they reach the most engine code
# from outside input (the statement suite's TextEntriesFuzz runs the fuzz texts through
# query, prepare and query_prepared, explain, SHOW and execute over a database). Each word is binary=gtest filter.
ASAN_BUILD = build-asan
ASAN_SUITES = \
  common_tests='JsonReader*:JsonScan*:JsonSkip*:JsonMemberFind*:JsonCanonical*:JsonListReaders.*:Varint.*:PackedInts.*' \
  storage_tests='Robustness.*:Qvbin.*:FieldTableFile.*:FieldIndexFile*:WalReader.*:WalEntry.*:TopologyRead.*:SpatialGridFile.*:EdgeMetaStore.*:VectorStore.OpenCutsATornOrBrokenTail' \
  text_tests='OrderedKeyMap*:*Damaged*:Bm25Index.TopK*' \
  geo_tests='SpatialGridFile.*:GeojsonPoints.*' \
  core_tests='MemberList.*:PagedTopology*:CatalogJson.*:GenExprJson.*:AlterTableOpJson.*:InsertRows.*' \
  persist_tests='CommitMarker.*:SnapshotJson.*:SnapHnswJson.*:SnapIndexLists.*:VecidxFile.*:SnapshotFile.*:FileChecks.*' \
  exec_tests='Robustness.*:PayloadRead.NumberText*' \
  sql_tests='SqlFuzzTest.*:SelectFuzz.*:MatchFuzzTest.*:StatementFuzz.*:NestingTest.*:TokenizerTest.*:NearTextShapes.*:PlainStatements.*:ViewSources.*' \
  query_tests='*' \
  statements_tests='*' \
  remote_tests='*'

asan-test: bootstrap
	cmake --preset asan -DPython_EXECUTABLE=$(shell command -v $(PYTHON))
	cmake --build --preset asan -j $(JOBS) --target $(foreach s,$(ASAN_SUITES),$(firstword $(subst =, ,$(s))))
	@set -e; for s in $(ASAN_SUITES); do \
	  echo "== $${s%%=*} $${s#*=}"; \
	  $(ASAN_BUILD)/$${s%%=*} --gtest_filter="$${s#*=}" --gtest_brief=1; \
	done

# The work that runs on the pool's threads (parallel scans and their merges, UPDATE and
# ALTER TABLE rewrites, batch index builds, HNSW builds and repair, the block cache's
# fetches), with every scan of two or more documents cut into morsels. Run by hand, not by
# CI: the sanitizer slows them tenfold. The interpreter is built without the sanitizer, so its
# runtime is preloaded, into the interpreter itself (a launcher script in between would take
# the preload instead and crash).
TSAN_BUILD = build-tsan
# Each test runs alone under this limit (seconds), so that a report or a hang names its test;
# its output is kept in $(TSAN_BUILD)/tsan-logs and shown when it fails.
TSAN_TIMEOUT ?= 1800
TSAN_ENV = QV_FORCE_PARALLEL_SCAN=1 \
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 suppressions=$(CURDIR)/tests/tsan_suppressions.txt"
TSAN_SUITES = \
  core_tests='GistBatchBuild*:GistIndex*:MemberList.*:LargePageAllocator*:PagedTopology*' \
  exec_tests='*' \
  statements_tests='*' \
  text_tests='Gin*' \
  vector_tests='ParallelBuild*:HnswRepair*:HnswInsert*:SerialBuild*:Recall*' \
  remote_tests='BlockCache*'
TSAN_PYTESTS = tests/python/test_parallel_scans.py tests/python/test_update_many_rows.py \
  tests/python/test_trigram_index_upkeep.py tests/python/test_scans_after_writes.py \
  tests/python/test_alter_table.py

tsan-test: bootstrap
	cmake --preset tsan -DPython_EXECUTABLE=$(shell command -v $(PYTHON))
	cmake --build --preset tsan -j $(JOBS) --target quorvel \
	  $(foreach s,$(TSAN_SUITES),$(firstword $(subst =, ,$(s))))
	@mkdir -p $(TSAN_BUILD)/tsan-logs; fail=0; for s in $(TSAN_SUITES); do \
	  bin=$(TSAN_BUILD)/$${s%%=*}; echo "== $${s%%=*} $${s#*=}"; \
	  for t in $$($$bin --gtest_list_tests --gtest_filter="$${s#*=}" | \
	      awk '/^[^ ]/ {suite = $$1} /^  / {print suite $$1}'); do \
	    log=$(TSAN_BUILD)/tsan-logs/$${s%%=*}.$$(echo $$t | tr / _).log; start=$$(date +%s); \
	    $(TSAN_ENV) timeout $(TSAN_TIMEOUT) $$bin --gtest_filter="$$t" > $$log 2>&1; rc=$$?; \
	    took=$$(( $$(date +%s) - start )); \
	    if [ $$rc -ne 0 ]; then \
	      fail=1; cat $$log; echo "-- $$t failed (exit $$rc, $$took s; 124: timed out)"; \
	    elif [ $$took -ge 60 ]; then echo "-- $$t $$took s"; fi; \
	  done; \
	done; \
	$(TSAN_ENV) LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) \
	  PYTHONPATH=$(CURDIR)/$(TSAN_BUILD)/python \
	  $$($(PYTHON) -c 'import sys; print(sys.executable)') -m pytest -q -p no:cacheprovider \
	  $(TSAN_PYTESTS) || fail=1; \
	exit $$fail

# The C++ benchmarks that stand alone; geo_bench, text_bench and vector_bench are run by
# their Python drivers, which put the peers beside them.
STANDALONE_BENCH = json_bench json_scan_bench qvbin_bench search_bench sql_parse_bench statement_parse_bench \
  match_parse_bench

bench:
	@PYTHON=$(PYTHON) bash scripts/bootstrap --bench
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DQV_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(STANDALONE_BENCH); do echo "== $$b"; $(BUILD)/bench/$$b || exit 1; done
	@for s in $(filter-out bench/bench_common.py,$(wildcard bench/*.py)); do echo "== $$s"; PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) "$$s" || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
