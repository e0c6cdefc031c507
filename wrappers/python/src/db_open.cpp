/*
 * Gives the Python DB type its read-only, paged and S3 openers, and a method that checkpoints an
 * open database. An opener binds the Python arguments, converts them to C++ values, obtains an
 * engine database and passes it to wrap_database, which moves it into a new Python object. The
 * openers are static and ignore the receiver, while compact works on an existing object under an
 * exclusive borrow. The bodies run inside call_frame, and append_open_methods adds the entries to
 * the type's shared method table.
 */
#include "db_open.h"

#include <memory>
#include <new>
#include <string>

#include "call_frame.h"
#include "common/errors.h"
#include "conversions.h"
#include "core/database.h"
#include "db_type.h"
#include "remote/remote_open.h"
#include "remote/remote_store.h"
#include "remote/s3_client.h"

namespace qvpy {

namespace {

using Mode = Borrow::Mode;

constexpr const char* kPathParams[] = {"path"};
// The two numbers are the count of parameters and how many of them must be given.
constexpr Signature kReadOnlySig = {"DB", "open_read_only", kPathParams, 1, 1};
constexpr Signature kPagedSig = {"DB", "open_paged", kPathParams, 1, 1};
constexpr const char* kS3Params[] = {"url",    "access_key_id",      "secret_access_key",
                                     "region", "cache_budget_bytes", "cache_dir",
                                     "endpoint", "allow_http"};
// Of the eight parameters the first five are required, so after binding bound[0] to bound[4] are
// set, while bound[5] to bound[7] are null when left out.
constexpr Signature kS3Sig = {"DB", "open_s3", kS3Params, 8, 5};

// A new DB (exactly DB, also when reached through a subclass) holding `db`. A failure to
// create the object is fatal; the database ends its life first, releasing its lock.
PyObject* wrap_database(std::unique_ptr<qv::Database> db) {
  // g_db_type must already be set, which create_db_type does. tp_alloc returns zero-filled memory
  // holding one reference, which becomes the caller's.
  PyObject* self = g_db_type->tp_alloc(g_db_type, 0);
  if (self == nullptr) {
    db.reset();
    // The Python error left by tp_alloc is dropped, because the failure is reported through
    // qv::fatal instead.
    PyErr_Clear();
    qv::fatal("quorvel: failed to create the DB object");
  }
  auto* obj = reinterpret_cast<DbObject*>(self);
  obj->head.borrow = 0;
  // No C++ constructor has run on the memory from tp_alloc, so the unique_ptr is constructed in
  // place; an assignment would treat it as already alive. db_dealloc runs the matching destructor
  // by hand.
  new (&obj->db) std::unique_ptr<qv::Database>(std::move(db));
  return self;
}

// Shared body of the two path openers, which differ only in signature and config. The bound array
// has one slot, so a signature passed here may have one parameter at most.
PyObject* open_with(const Signature& sig, const qv::OpenConfig& config, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[1];
    // PyVectorcall_NARGS masks off the vectorcall flag bit and leaves a plain count unchanged.
    bind_arguments(sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    std::string path = extract_path(bound[0], "path");
    return wrap_database(qv::Database::open(path, config));
  });
}

PyObject* db_open_read_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kReadOnlySig, qv::OpenConfig::for_read_only(), args, nargs, kwnames);
}

PyObject* db_open_paged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_with(kPagedSig, qv::OpenConfig::for_paged(), args, nargs, kwnames);
}

// Converts the arguments in order before parsing the URL or making a client, so a value of the
// wrong type fails before any store exists.
PyObject* db_open_s3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame([&]() -> PyObject* {
    PyObject* bound[8];
    bind_arguments(kS3Sig, args, PyVectorcall_NARGS(nargs), kwnames, bound);
    std::string url = extract_text(bound[0], "url");
    qv::S3Settings settings;
    settings.access_key_id = extract_text(bound[1], "access_key_id");
    settings.secret_access_key = extract_text(bound[2], "secret_access_key");
    settings.region = extract_text(bound[3], "region");
    uint64_t budget = extract_u64(bound[4], "cache_budget_bytes");
    // A null slot means the argument was left out and gives nullopt without calling the extractor;
    // a given value, None included, goes through extract_optional_text.
    std::optional<std::string> cache_dir =
        bound[5] ? extract_optional_text(bound[5], "cache_dir") : std::nullopt;
    settings.endpoint = bound[6] ? extract_optional_text(bound[6], "endpoint") : std::nullopt;
    // Plain HTTP has to be asked for: leaving the argument out gives false.
    settings.allow_http = bound[7] ? extract_bool(bound[7], "allow_http") : false;

    // The parsed location is used up in two moves of different members, the bucket into the
    // settings here and the prefix into the store below.
    qv::S3Location where = qv::parse_s3_url(url);
    settings.bucket = std::move(where.bucket);
    // Declared outside the block so that the database outlives the store, which is destroyed at
    // the closing brace.
    std::unique_ptr<qv::Database> db;
    {
      // The store ends with the open; the block cache keeps its own hold on the client.
      qv::RemoteStore store(qv::make_s3_client(std::move(settings)), std::move(where.prefix));
      db = qv::open_remote(store, budget, cache_dir);
    }
    return wrap_database(std::move(db));
  });
}

// Takes the exclusive borrow because a checkpoint rewrites the files, and b.db() raises OSError if
// the database was closed.
PyObject* db_compact(PyObject* self, PyObject*) {
  return call_frame([&]() -> PyObject* {
    DbBorrow b(self, Mode::Exclusive);
    b.db().checkpoint();
    Py_RETURN_NONE;
  });
}

// The cast only changes the static type; the detour through void (*)() avoids the compiler's
// warning on mismatched function types. CPython picks the real call form from the entry's flags,
// so f must have the parameters those flags promise.
template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

#define OPEN_S3_DOC                                                                   \
  "Open a read-only database backed by S3.\n\n"                                       \
  "Payloads are fetched on demand via S3 ``GET_RANGE`` and cached in an\n"            \
  "LRU cache bounded by ``cache_budget_bytes``.\n\n"                                 \
  "If ``cache_dir`` is provided, evicted blocks are spilled to disk\n"                \
  "(bounded by ``cache_budget_bytes``). Otherwise blocks are cached in\n"             \
  "RAM only.\n\n"                                                                     \
  "Args:\n"                                                                           \
  "    url: S3 URL, e.g. ``\"s3://bucket/prefix\"``.\n"                               \
  "    access_key_id: AWS access key.\n"                                              \
  "    secret_access_key: AWS secret key.\n"                                          \
  "    region: AWS region, e.g. ``\"ap-southeast-1\"``.\n"                            \
  "    cache_budget_bytes: Cache size in bytes (RAM or disk depending on ``cache_dir``).\n" \
  "    cache_dir (str, optional): Directory for disk-backed block cache.\n"           \
  "    endpoint (str, optional): Custom S3 endpoint (for MinIO, R2, etc.).\n"         \
  "    allow_http (bool): Allow plain HTTP connections. Default ``False``.\n\n"       \
  "Example::\n\n"                                                                     \
  "    # RAM cache (256 MB)\n"                                                        \
  "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIAEXAMPLEKEYID\", \"example-secret\",\n" \
  "                    \"us-east-1\", cache_budget_bytes=256 * 1024 * 1024)\n\n"      \
  "    # Disk cache (10 GB)\n"                                                        \
  "    db = DB.open_s3(\"s3://my-bucket/mydb\", \"AKIAEXAMPLEKEYID\", \"example-secret\",\n" \
  "                    \"us-east-1\", cache_budget_bytes=10 * 1024**3,\n"             \
  "                    cache_dir=\"/tmp/quorvel-cache\")"

// In each doc string the part before the "--" line is what CPython serves as __text_signature__,
// and the rest becomes __doc__. The openers carry METH_STATIC; compact does not and so needs an
// instance.
void append_open_methods(std::vector<PyMethodDef>& table) {
  const PyMethodDef methods[] = {
      {"open_read_only", fastcall(db_open_read_only), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "open_read_only(path)\n--\n\n"
       "Open an existing database read-only (no lock contention with a writer)."},
      {"open_paged", fastcall(db_open_paged), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "open_paged(path)\n--\n\n"
       "Open an existing database in paged mode: identity and topology are\n"
       "served from memory-mapped files, so open time and resident memory stay\n"
       "small regardless of database size. Read-heavy workloads only."},
      {"open_s3", fastcall(db_open_s3), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
       "open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, "
       "cache_dir=None, endpoint=None, allow_http=False)\n--\n\n"
       OPEN_S3_DOC},
      {"compact", db_compact, METH_NOARGS,
       "compact($self)\n--\n\n"
       "Checkpoint: rewrite the data files (payloads, topology, indexes,\n"
       "``snapshot.json``) and start a fresh, empty write-ahead log, so the next\n"
       "open replays nothing. Does nothing in memory; raises ``OSError`` on a\n"
       "read-only database."},
  };
  // Copies the entries, so the local array may end here; the strings and functions they point at
  // last for the whole process.
  table.insert(table.end(), std::begin(methods), std::end(methods));
}

}  // namespace qvpy
