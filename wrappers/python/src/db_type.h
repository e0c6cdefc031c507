// The DB class: one open engine database, or nothing once closed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "call_frame.h"
#include "core/database.h"

namespace qvpy {

struct DbObject {
  BorrowHeader head;
  std::unique_ptr<qv::Database> db;  // null when closed
};

extern PyTypeObject* g_db_type;

// Returns the new type object (a new reference) or null with an error set.
PyObject* create_db_type();

// The borrow every DB method body starts with, and its open database.
class DbBorrow {
 public:
  DbBorrow(PyObject* self, Borrow::Mode mode) : borrow_(self, g_db_type, "DB", mode) {}
  DbObject* object() const { return borrow_.as<DbObject>(); }
  // The open database; raises OSError "DB is closed" otherwise. Bodies call it
  // after converting their arguments, so an argument error wins.
  qv::Database& db() const;

 private:
  Borrow borrow_;
};

}  // namespace qvpy
