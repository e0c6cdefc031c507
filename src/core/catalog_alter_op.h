// AlterTableOp: one schema change of ALTER TABLE. The statement logs it as the "op_json" of
// an alter_table log entry and replay reads it back; the collection travels beside it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/catalog.h"

namespace qv {

struct AlterTableOp {
  struct AddColumn {
    FieldDef def;
    friend bool operator==(const AddColumn&, const AddColumn&) = default;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    friend bool operator==(const DropColumn&, const DropColumn&) = default;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
    friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
  };
  struct RenameTable {
    std::string new_name;
    friend bool operator==(const RenameTable&, const RenameTable&) = default;
  };
  struct AlterColumnType {
    std::string name;
    ColumnType ty = ColumnType::Text;
    friend bool operator==(const AlterColumnType&, const AlterColumnType&) = default;
  };

  // Variant order is the tag order: "add_column", "drop_column", "rename_column",
  // "rename_table", "alter_column_type".
  std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumnType> op;

  // Reads the whole text (only whitespace may follow the record): an object whose "op"
  // may stand anywhere, or an array led by the tag. Refusals are JsonError.
  static AlterTableOp from_json(std::string_view text);

  friend bool operator==(const AlterTableOp&, const AlterTableOp&) = default;
};

// The compact JSON text: "op" with the tag first, then the variant's fields in order.
std::string alter_op_to_json(const AlterTableOp& op);

}  // namespace qv
