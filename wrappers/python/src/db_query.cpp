/*
 * Runs SQL texts and prepared statements for the Python DB type and hands the results back as
 * Python objects. A method binds its arguments, takes a borrow, shared for reading and exclusive
 * for execute, converts its values and calls the engine. query and query_prepared first try to
 * write a lone vector parameter into a pipeline the thread keeps, then fall back to compiling.
 * Their rows arrive as finished texts, whereas the rows of explain and show are serialised to JSON
 * here. execute returns a count, prepare a statement object for query_prepared, and schema_ddl an
 * optional string.
 */
#include "db_query.h"

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_frame.h"
#include "common/json_writer.h"
#include "conversions.h"
#include "db_type.h"
#include "exec/compiled_query.h"
#include "exec/projection.h"
#include "exec/query_runner.h"
#include "result_types.h"
#include "sql/explain_entry.h"
#include "sql/compile_select.h"
#include "sql/query_entry.h"
#include "sql/schema_ddl.h"
#include "sql/show.h"
#include "statements/statement_executor.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

constexpr const char* kSqlParams[] = {"sql", "params"};
// Two parameters, one required: bound[1] is null when params is left out.
constexpr Signature kQuerySig = {"DB", "query", kSqlParams, 2, 1};
constexpr const char* kPrepareParams[] = {"sql"};
constexpr Signature kPrepareSig = {"DB", "prepare", kPrepareParams, 1, 1};
constexpr Signature kShowSig = {"DB", "show", kPrepareParams, 1, 1};
constexpr const char* kPreparedParams[] = {"stmt", "params"};
constexpr Signature kQueryPreparedSig = {"DB", "query_prepared", kPreparedParams, 2, 1};
constexpr const char* kExplainParams[] = {"sql", "analyze"};
constexpr Signature kExplainSig = {"DB", "explain", kExplainParams, 2, 1};
constexpr const char* kCollectionParams[] = {"collection"};
constexpr Signature kSchemaDdlSig = {"DB", "schema_ddl", kCollectionParams, 1, 1};
constexpr Signature kExecuteSig = {"DB", "execute", kSqlParams, 2, 1};

// Takes the array by reference so that N is deduced and callers need not strip the count
// themselves. N is not compared with sig, so the array must have a slot for each parameter the
// signature lists.
template <size_t N>
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* (&bound)[N]) {
  bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
}

// The numbers of a query vector parameter, kept between the thread's calls.
std::vector<double>& vector_param_scratch() {
  // One buffer per thread, so threads that query at the same time do not write into each other's
  // numbers, and its capacity is reused from call to call. The next call on the same thread may
  // overwrite the contents, so the reference must not be kept beyond the current one.
  thread_local std::vector<double> numbers;
  return numbers;
}

// Each Hit takes its row's texts over; no list of Hit data stands between.
PyObject* text_rows_to_hits(std::vector<qv::TextRow> rows) {
  // The list is created at its final length with empty slots, which the loop must fill before
  // Python code sees it. No rows give an empty list, not None.
  PyRef list = PyRef::steal(expect_object(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (size_t i = 0; i < rows.size(); ++i) {
    // PyList_SET_ITEM takes over the new reference without checking bounds. If make_hit throws
    // midway, the PyRef drops the list, and CPython copes with the slots that are still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_hit(rows[i].slug, rows[i].text));
  }
  // Gives up ownership to the caller, so that the PyRef does not drop the list on return.
  return list.release();
}

// A query's rows: their texts are written on every core before the Hits are made.
PyObject* query_hits(const qv::Database& db, qv::CompiledQuery compiled) {
  return text_rows_to_hits(qv::run_query_texts(db, std::move(compiled)));
}

// The path for explain and show, whose rows carry values instead of finished texts: each payload
// is serialised here, one row after the other.
PyObject* rows_to_hits(std::vector<qv::ResultRow> rows) {
  std::vector<HitData> hits;
  hits.reserve(rows.size());
  for (qv::ResultRow& row : rows) {
    // The rows were passed by value, so their slugs can be moved out instead of copied.
    HitData h{std::move(row.slug), std::nullopt};
    // A row without a payload keeps nullopt in its Hit data, rather than some JSON text standing
    // for nothing.
    if (row.payload) h.payload = qv::write_json_value(*row.payload);
    hits.push_back(std::move(h));
  }
  return hits_to_list(std::move(hits));
}

// Tries the special paths before the general one. With params [[0.1, 0.2]] it looks for a kept
// pipeline that takes the floats directly, then for one that takes the doubles, and only then
// compiles. With params ["Alice", 25] both vector readers decline and the values go through
// convert_params.
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kQuerySig, args, nargs, kwnames, bound);
    // Taken after binding, so a call with wrong arguments fails on those before the receiver is
    // checked. It is held until the Hits are built.
    DbBorrow b(self, Mode::Shared);
    // The view does not own its characters; it stays usable because the caller's argument array
    // keeps the Python string alive during the call.
    std::string_view sql = extract_text_view(bound[0], "sql");
    // A text the thread keeps has its vector parameter's floats narrowed straight into the
    // pipeline it keeps, which then runs as it stands. A text without parameters is not
    // looked for there: its vector is written in it.
    const bool has_params = bound[1] != nullptr && bound[1] != Py_None;
    // The && leaves kept empty and skips the lookup when there are no parameters. An empty kept
    // makes the condition false, and the paths below take over.
    if (std::optional<qv::KeptVectorQuery> kept;
        has_params && (kept = qv::kept_vector_slot(sql))) {
      // The kept query's storage is the target of the narrowing, so the pipeline must run only
      // when this returns true. Otherwise the call goes on to the next path.
      if (single_vector_param_f32(bound[1], *kept->query)) {
        return text_rows_to_hits(qv::run_pipeline_texts(b.db(), *kept->steps, *kept->texts));
      }
    }
    // A query vector as the one parameter, its floats read straight from the list.
    std::vector<double>& vector = vector_param_scratch();
    // has_params guards only the lookup above, so bound[1] may be null or None here. On success
    // the numbers lie in the thread's buffer, which both calls below read.
    if (single_vector_param(bound[1], vector)) {
      const qv::Database& db = b.db();
      // A text the thread keeps runs its kept pipeline with this vector written in.
      if (const qv::Pipeline* kept = qv::kept_vector_query(sql, vector)) {
        return text_rows_to_hits(qv::run_pipeline_texts(db, *kept));
      }
      // No kept pipeline matched this text, so it is compiled with the vector as its parameter.
      return query_hits(db, qv::query_with_vector_param(db, sql, vector));
    }
    std::optional<std::vector<qv::JsonValue>> params = convert_params(bound[1], "params");
    // Fetched after the parameters are converted, so a parameter that cannot be converted is
    // reported ahead of a closed database.
    const qv::Database& db = b.db();
    // A text without parameters can also have a kept pipeline, in which case no compiling is
    // needed.
    if (!params) {
      if (const auto kept = qv::kept_near_text_query(sql)) {
        return text_rows_to_hits(qv::run_pipeline_texts(db, *kept->steps, *kept->texts));
      }
    }
    // Parameters that were given are moved into the call, since nothing reads them afterwards. An
    // empty list still counts as given if convert_params returns it as a value, and then takes the
    // first branch.
    qv::CompiledQuery compiled =
        params ? qv::query_with_params(db, sql, std::move(*params)) : qv::query(db, sql);
    return query_hits(db, std::move(compiled));
  });
}

// Runs a statement that may change data and returns the engine's row count as a Python int. It has
// two routes, plain values read in place and converted JSON values, and each runs the statement
// once.
PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kExecuteSig, args, nargs, kwnames, bound);
    // Exclusive, unlike the reading methods, because the statement may change what a shared
    // borrower is reading.
    DbBorrow b(self, Mode::Exclusive);
    std::string_view sql = extract_text_view(bound[0], "sql");
    // A loop of statements passes a few plain values: the engine reads them in place.
    ParamRefs refs;
    // The references lead into the caller's Python values, so they are used only within this call,
    // while the arguments are alive. When the function returns false, the whole of params goes
    // through the general conversion below.
    if (plain_param_refs(bound[1], refs)) {
      qv::Database& db = b.db();
      return to_py_u64(qv::execute_with_param_refs(db, sql, refs.view()));
    }
    std::optional<std::vector<qv::JsonValue>> params = convert_params(bound[1], "params");
    qv::Database& db = b.db();
    uint64_t n = params ? qv::execute_with_params(db, sql, std::move(*params)) : qv::execute(db, sql);
    return to_py_u64(n);
  });
}

// Builds the statement from the text alone; the database is not passed to prepare_select, so the
// result holds no pointer to this DB.
PyObject* db_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kPrepareSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view sql = extract_text_view(bound[0], "sql");
    b.db();  // a closed DB refuses, though nothing of it is read
    // The std::any lets the Python type hold the statement without naming its C++ type.
    // db_query_prepared must cast back to exactly qv::PreparedSelect, as any other type throws
    // std::bad_any_cast.
    return make_prepared_query(std::make_any<qv::PreparedSelect>(qv::prepare_select(sql)));
  });
}

// Follows the order of db_query, with the prepared statement in place of the SQL text: kept
// pipeline first, then a lone vector, then converted parameters.
PyObject* db_query_prepared(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kQueryPreparedSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    PyObject* stmt = bound[0];
    // Must come before prepared_query_tokens, which reads stmt as a PreparedQuery. Subclass
    // instances pass the check too.
    if (!PyObject_TypeCheck(stmt, g_prepared_query_type)) {
      // raise leaves by a C++ exception, so the code below runs only with a statement of the right
      // type.
      raise(PyExc_TypeError, "argument 'stmt': '" + type_name(stmt) +
                                 "' object cannot be converted to 'PreparedQuery'");
    }
    // Refers to the statement inside the Python object without copying it; the caller's reference
    // to stmt keeps it alive for the whole call.
    const auto& kept = std::any_cast<const qv::PreparedSelect&>(prepared_query_tokens(stmt));
    // As DB.query does for a text it keeps: the floats go straight into the thread's pipeline
    // for this statement.
    if (std::optional<qv::KeptVectorQuery> slot = qv::prepared_vector_slot(kept)) {
      // Unlike db_query, this path is tried whether or not params was given, so bound[1] may be
      // null or None here.
      if (single_vector_param_f32(bound[1], *slot->query)) {
        return text_rows_to_hits(qv::run_pipeline_texts(b.db(), *slot->steps, *slot->texts));
      }
    }
    std::vector<double>& vector = vector_param_scratch();
    if (single_vector_param(bound[1], vector)) {
      const qv::Database& db = b.db();
      // The lone vector did not fit a kept pipeline, so the statement is bound to the numbers in
      // the thread's buffer and run through the usual path.
      return query_hits(db, qv::query_prepared_vector(db, kept, vector));
    }
    std::optional<std::vector<qv::JsonValue>> params = convert_params(bound[1], "params");
    const qv::Database& db = b.db();
    // The handle is only read: each run copies what it binds.
    const auto& prepared = std::any_cast<const qv::PreparedSelect&>(prepared_query_tokens(stmt));
    // Left-out params become an empty list, so a statement without placeholders uses the same
    // entry point as one with values.
    qv::CompiledQuery compiled =
        qv::query_prepared(db, prepared, params ? *params : std::vector<qv::JsonValue>{});
    return query_hits(db, std::move(compiled));
  });
}

// Both forms return one row per plan step through rows_to_hits; with analyze the engine also
// executes the query.
PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[2];
    bind(kExplainSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view sql = extract_text_view(bound[0], "sql");
    // The null test must come first: analyze is optional, and leaving it out means false.
    bool analyze = bound[1] != nullptr && extract_bool(bound[1], "analyze");
    const qv::Database& db = b.db();
    return rows_to_hits(analyze ? qv::explain_analyze(db, sql) : qv::explain_plan(db, sql));
  });
}

// Takes the statement text alone, with no params, and serialises the engine's rows one by one.
PyObject* db_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kShowSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view sql = extract_text_view(bound[0], "sql");
    return rows_to_hits(qv::show(b.db(), sql));
  });
}

// Returns a plain string or None instead of Hits, as the engine's answer is an optional text.
PyObject* db_schema_ddl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    bind(kSchemaDdlSig, args, nargs, kwnames, bound);
    DbBorrow b(self, Mode::Shared);
    std::string_view collection = extract_text_view(bound[0], "collection");
    return to_py_optional_str(qv::schema_ddl(b.db(), collection));
  });
}

// To be used only on functions with the four parameters of METH_FASTCALL | METH_KEYWORDS. The cast
// hides the real type from the compiler, so a function of another shape would still compile and
// then be called wrongly.
#define QV_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

constexpr const char* kQueryDoc =
    "query($self, sql, params=None)\n--\n\n"
    "Execute a SQL query. Returns a list of :class:`Hit`.\n\n"
    "Each ``hit.payload`` is a raw JSON string \u2014 use ``json.loads(hit.payload)``.\n\n"
    "Supported forms::\n\n"
    "    # Standard SELECT\n"
    "    db.query(\"SELECT * FROM dishes WHERE price <= 90000\")\n\n"
    "    # Graph aggregate\n"
    "    db.query(\"\"\"\n"
    "        SELECT p._key AS place, COUNT(*) AS visits\n"
    "        FROM MATCH (p:places)<-[:visited]-(t:tourists)\n"
    "        GROUP BY p._key ORDER BY visits DESC LIMIT 10\n"
    "    \"\"\")\n\n"
    "    # Multi-stage graph query with WITH chaining\n"
    "    db.query(\"\"\"\n"
    "        SELECT d.name AS dish, COUNT(*) AS orders\n"
    "        FROM MATCH (c:tourists)-[:similar_taste]->(peer:tourists)\n"
    "        WHERE c._key = 'chloe'\n"
    "        WITH peer\n"
    "        MATCH (peer)-[:ate]->(d:dishes)\n"
    "        GROUP BY d.name ORDER BY orders DESC LIMIT 10\n"
    "    \"\"\")\n\n"
    "    # SELECT ... FROM MATCH (also via query())\n"
    "    db.query(\"\"\"\n"
    "        SELECT t._key AS tourist, p.name AS place\n"
    "        FROM MATCH (t:tourists)-[:visited]->(p:places)\n"
    "    \"\"\")\n\n"
    "    # PATH_* aggregates \u2014 operate on path intrinsic arrays\n"
    "    db.query(\"\"\"\n"
    "        SELECT c._key AS dest, PATH_PRODUCT(r2.weight) AS reliability\n"
    "        FROM MATCH (a:places)-[r:route_to]->(b:places)-[r2:route_to]->(c:places)\n"
    "        WHERE a._key = 'seminyak'\n"
    "    \"\"\")\n\n"
    "    # CASE WHEN\n"
    "    db.query(\"\"\"\n"
    "        SELECT d.name AS dish,\n"
    "               CASE WHEN d.protein_g >= 30 THEN 'high protein' ELSE 'light' END AS tier\n"
    "        FROM MATCH (r:restaurants)-[:serves]->(d:dishes)\n"
    "    \"\"\")\n\n"
    "    # MATCH SHORTEST \u2014 returns a row with path fields\n"
    "    db.query(\"\"\"\n"
    "        SELECT a.name AS from_name, b.name AS to_name, length(r) AS hops\n"
    "        FROM MATCH SHORTEST (a)-[r]->(b)\n"
    "        WHERE a._key = 'places/seminyak' AND b._key = 'places/uluwatu'\n"
    "    \"\"\")\n\n"
    "    # Multi-FROM cross-join\n"
    "    db.query(\"\"\"\n"
    "        SELECT a._key AS place, b._key AS tourist\n"
    "        FROM places AS a, MATCH ('tours/sunrise-batur')-[:includes]->(b)\n"
    "    \"\"\")\n\n"
    "Optionally pass ``params`` for ``$1``, ``$2``, \u2026 bindings.\n\n"
    "Example::\n\n"
    "    db.query(\"SELECT * FROM users WHERE name = $1 AND age > $2\", [\"Alice\", 25])";

constexpr const char* kPrepareDoc =
    "prepare($self, sql)\n--\n\n"
    "Compile a query once for repeated execution \u2014 a **prepared statement**.\n"
    "Parse the SQL now; run it many times with different ``$1``, ``$2``, \u2026 values.\n\n"
    "Example::\n\n"
    "    stmt = db.prepare(\"SELECT * FROM users WHERE age > $1\")\n"
    "    young = db.query_prepared(stmt, [25])\n"
    "    old = db.query_prepared(stmt, [60])";

constexpr const char* kQueryPreparedDoc =
    "query_prepared($self, stmt, params=None)\n--\n\n"
    "Run a prepared statement (from :meth:`prepare`), binding ``$1``, ``$2``, \u2026.";

constexpr const char* kExplainDoc =
    "explain($self, sql, analyze=False)\n--\n\n"
    "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n\n"
    "Each hit's ``payload`` is a JSON string describing one plan step. Use\n"
    "``analyze=True`` to actually execute the query and include per-step row\n"
    "counts and timings (``EXPLAIN ANALYZE`` semantics).\n\n"
    "Example::\n\n"
    "    for step in db.explain(\"SELECT * FROM users WHERE age > 30\"):\n"
    "        print(step.payload)";

constexpr const char* kShowDoc =
    "show($self, sql)\n--\n\n"
    "Execute a ``SHOW`` introspection statement.\n\n"
    "Supported forms::\n\n"
    "    db.show(\"SHOW TABLES\")                    # [{name, count}, ...]\n"
    "    db.show(\"SHOW EDGES\")                     # [{from, type, to, count}, ...]\n"
    "    db.show(\"SHOW EDGES FROM collection\")     # [{from, type, count}, ...]\n"
    "    db.show(\"SHOW EDGES FROM col1 TO col2\")   # [{from, type, to, count}, ...]\n"
    "    db.show(\"SHOW collection\")                # [{field, type, source, ...}, ...]\n\n"
    "Each hit's ``payload`` is a JSON string \u2014 use ``json.loads(hit.payload)``.";

constexpr const char* kSchemaDdlDoc =
    "schema_ddl($self, collection)\n--\n\n"
    "DDL string for a collection schema, or ``None``.";

constexpr const char* kExecuteDoc =
    "execute($self, sql, params=None)\n--\n\n"
    "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).\n\n"
    "Returns the number of rows affected. Optionally pass ``params`` for ``$1``, ``$2``, "
    "\u2026 bindings.\n\n"
    "BEGIN opens one transaction buffer per database, shared by every thread that uses "
    "this ``DB``: until COMMIT or ROLLBACK, other threads' statements join it too, and "
    "ROLLBACK discards theirs with the rest.\n\n"
    "Example::\n\n"
    "    db.execute(\"INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)\", "
    "[\"u1\", \"Bob\", 30])";

}  // namespace

// These entries have no METH_STATIC, so they need a DB receiver. The flags must agree with the
// functions' real parameters, which QV_METHOD does not check.
void append_query_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"query", QV_METHOD(db_query), METH_FASTCALL | METH_KEYWORDS, kQueryDoc},
      {"execute", QV_METHOD(db_execute), METH_FASTCALL | METH_KEYWORDS, kExecuteDoc},
      {"prepare", QV_METHOD(db_prepare), METH_FASTCALL | METH_KEYWORDS, kPrepareDoc},
      {"query_prepared", QV_METHOD(db_query_prepared), METH_FASTCALL | METH_KEYWORDS,
       kQueryPreparedDoc},
      {"explain", QV_METHOD(db_explain), METH_FASTCALL | METH_KEYWORDS, kExplainDoc},
      {"show", QV_METHOD(db_show), METH_FASTCALL | METH_KEYWORDS, kShowDoc},
      {"schema_ddl", QV_METHOD(db_schema_ddl), METH_FASTCALL | METH_KEYWORDS, kSchemaDdlDoc},
  };
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
