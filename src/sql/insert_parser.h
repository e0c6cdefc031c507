// INSERT INTO t (columns) VALUES (...), ...: reads the statement and turns each row into an
// InsertRow (document text with its system keys, slug, vector columns taken out). Table
// declarations are not consulted here; the executor applies them when it stores the rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace qv {

// The most rows one INSERT may carry.
inline constexpr size_t kMaxInsertRows = 1000000;

// One written value; only a quoted text literal may be read as JSON (a bound parameter is
// a value and stays what it is).
struct InsertValue {
  JsonValue value;
  bool text_literal = false;
};

// A value build_row reads without taking it over: `json`, or where that is null, `text`, a
// string that is never read as JSON (a bound parameter's). Both stay the caller's and must
// outlive the call.
struct ValueRef {
  const JsonValue* json = nullptr;
  std::string_view text;
  bool text_literal = false;
};

struct ParsedInsert {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<InsertValue>> rows;
};

// From INTO (the dispatcher has consumed INSERT) to the last row's ")".
ParsedInsert parse_insert(Parser& p);

// Statement::Insert for one row, Statement::InsertMany for more; the first bad row fails.
Statement finish_insert(ParsedInsert parsed);

// The column list of an INSERT, read once for all its rows: where the key is and which
// columns become members of the document, in the document's key order.
class InsertColumns {
 public:
  explicit InsertColumns(const std::vector<std::string>& columns);
  // FieldCountMismatch, a _key that is not a string, otherwise the row.
  InsertRow build_row(const std::string& table, std::vector<InsertValue> values) const;
  // The same row written into `row`, whose strings a caller building row after row keeps
  // (and so their capacity); on an error `row` is left unspecified.
  void build_row_into(const std::string& table, std::span<const ValueRef> values,
                      InsertRow& row) const;

 private:
  struct Member {
    std::string name;
    std::vector<size_t> positions;  // in the column list, ascending
    // The name as the document writes it, quoted and escaped, with its colon: written once
    // here rather than escaped again for every row.
    std::string quoted;
    // The absent system keys (bit k for WrittenMembers::kKeys[k]) whose place in a row's
    // text is this member's.
    uint8_t places = 0;
    // How many of a row's system members ("_collection", then "_id") sort before it.
    uint8_t systems_before = 0;
  };
  std::vector<std::string> columns_;
  std::vector<bool> in_document_;  // false for "_id" and "_collection"
  std::optional<size_t> key_index_;
  std::vector<Member> members_;  // ascending byte order of the names
  // The same for "_collection" and "_id" as members, and for the closing brace: the order
  // of a row's members is the plan's, so where each system key goes is known once.
  std::array<uint8_t, 2> system_places_{};
  // "_collection", and "_id" with a key column.
  uint8_t system_count_ = 1;
  uint8_t close_places_ = 0;
};

// FieldCountMismatch, a _key that is not a string, otherwise the row.
InsertRow build_insert_row(const std::string& table, const std::vector<std::string>& columns,
                           std::vector<InsertValue> values);

}  // namespace qv
