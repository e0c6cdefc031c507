// Helpers of the statement tests: run a statement text through the statement functions,
// read a database's log back, and a fresh directory per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "query/query_error.h"
#include "sql/statement_parser.h"
#include "statements/catalog.h"
#include "statements/document_insert.h"
#include "statements/document_update.h"
#include "statements/drop_table.h"
#include "statements/index_statements.h"
#include "storage/wal_reader.h"

namespace qv::test {

// The kinds these tests exercise, each to its own function.
inline uint64_t run_sql(Database& db, std::string_view sql) {
  Statement st = parse_statement(sql);
  return std::visit(
      [&](const auto& s) -> uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Statement::CreateTable>) return run_create_table(db, s);
        else if constexpr (std::is_same_v<T, Statement::Insert>) return run_insert(db, s);
        else if constexpr (std::is_same_v<T, Statement::InsertMany>) return run_insert_many(db, s);
        else if constexpr (std::is_same_v<T, Statement::Update>) return run_update(db, s);
        else if constexpr (std::is_same_v<T, Statement::CreateIndex>) return run_create_index(db, s);
        else if constexpr (std::is_same_v<T, Statement::Reindex>) return run_reindex(db, s);
        else if constexpr (std::is_same_v<T, Statement::DropIndex>) return run_drop_index(db, s);
        else if constexpr (std::is_same_v<T, Statement::DropTable>) return run_drop_table(db, s);
        else {
          ADD_FAILURE() << "statement kind not run by these tests: " << sql;
          return 0;
        }
      },
      st.value);
}

// The QueryError message of running the text, or "no error".
inline std::string sql_error(Database& db, std::string_view sql) {
  try {
    run_sql(db, sql);
  } catch (const QueryError& e) {
    return e.what();
  }
  return "no error";
}

// The stored document of a slug as compact JSON; "none" when absent.
inline std::string doc_text(const Database& db, std::string_view slug) {
  std::optional<JsonValue> v = db.node_payload(seahash(slug));
  return v ? write_json_value(*v) : "none";
}

inline JsonValue doc(const Database& db, std::string_view slug) {
  std::optional<JsonValue> v = db.node_payload(seahash(slug));
  return v ? *v : JsonValue();
}

// The document without its time keys, as compact JSON.
inline std::string doc_without_times(const Database& db, std::string_view slug) {
  JsonValue v = doc(db, slug);
  if (!v.is_object()) return "none";
  JsonValue::Object o;
  for (const auto& m : v.as_object()) {
    if (m.first != "_created_unix" && m.first != "_updated_unix") o.insert_or_assign(m.first, m.second);
  }
  return write_json_value(JsonValue::object(std::move(o)));
}

// Every entry of a log file, in order, but the Clock entries that document writes log beside
// their own (once per clock reading).
inline std::vector<WalEntry> log_entries(const std::string& wal_path) {
  std::vector<WalEntry> out;
  WalReplayContext ctx;
  ctx.apply = [&](WalEntry e) {
    if (!e.is<WalEntry::Clock>()) out.push_back(std::move(e));
  };
  std::move(WalReader::open(wal_path)).replay(ctx);
  return out;
}

// The length of the log's frames: the file's length less the zeros a writer that has not
// closed keeps reserved past its last frame.
inline uint64_t logged_length(const std::string& wal_path) {
  WalReplayContext ctx;
  return std::move(WalReader::open(wal_path)).replay(ctx).valid_end;
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_stmt_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_.string(); }
  std::string wal_path() const { return (dir_ / "wal.log").string(); }
  std::unique_ptr<Database> open() { return Database::open(path(), OpenConfig::for_path()); }
  std::vector<WalEntry> entries() const { return log_entries(wal_path()); }

  std::filesystem::path dir_;
};

}  // namespace qv::test
