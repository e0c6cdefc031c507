/*
 * Turns one ALTER TABLE change into a tagged JSON record and back. Since the tag may follow the
 * fields it governs, from_json reads twice: it first walks the text, noting where every other
 * value lies, then builds an empty variant for the tag and parses the noted ranges into it. A
 * variant is known throughout by its index, which ties together the name tables, the two switches
 * and the alternatives of `AlterTableOp::op`; a field is known by its position in its variant's
 * name list.
 */
#include "core/catalog_alter_op.h"

#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/json_writer.h"
#include "core/record_reader.h"

namespace qv {

namespace {

constexpr std::array<std::string_view, 5> kTags = {"add_column", "drop_column", "rename_column",
                                                   "rename_table", "alter_column_type"};

constexpr std::array<std::string_view, 5> kVariantNames = {
    "AddColumn", "DropColumn", "RenameColumn", "RenameTable", "AlterColumnType"};

constexpr std::string_view kAddFields[] = {"def"};
constexpr std::string_view kDropFields[] = {"name", "if_exists"};
constexpr std::string_view kRenameColumnFields[] = {"old_name", "new_name"};
constexpr std::string_view kRenameTableFields[] = {"new_name"};
constexpr std::string_view kAlterTypeFields[] = {"name", "ty"};

constexpr std::array<std::span<const std::string_view>, 5> kVariantFields = {
    kAddFields, kDropFields, kRenameColumnFields, kRenameTableFields, kAlterTypeFields};

// A member (or element) kept while the tag is still unknown: its key and where its value
// lies in the text. The value was already read once, within the nesting budget.
struct Kept {
  std::string key;
  // Byte offsets into the original text, end exclusive. In
  // {"name":"a","op":"drop_column","if_exists":true} the value of `name` has begin 8 and end 11.
  size_t begin = 0;
  size_t end = 0;
};

size_t read_tag(JsonReader& r) {
  if (r.peek_nonws() != '"') r.fail_invalid_type("a string");
  std::string tag = r.read_string();
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == tag) return i;
  }
  fail_unknown_variant(r, tag, kTags);
}

Kept keep_value(JsonReader& r, std::string key) {
  // Whitespace goes first so that `begin` is the value's first byte. The value is then parsed only
  // to check it and to find its end; the result is dropped.
  r.skip_ws();
  Kept k{std::move(key), r.offset(), 0};
  (void)r.read_value();
  k.end = r.offset();
  return k;
}

// Reads field `field` of variant `variant` from the reader into `op`.
void read_variant_field(JsonReader& r, size_t variant, int field, AlterTableOp& op) {
  // `op` must already hold the alternative numbered `variant`, or std::get throws; empty_variant
  // sees to that. Variants with one field ignore `field`.
  switch (variant) {
    case 0:
      std::get<0>(op.op).def = read_field_def(r, true);
      break;
    case 1:
      if (field == 0) {
        std::get<1>(op.op).name = r.read_string();
      } else {
        std::get<1>(op.op).if_exists = read_bool(r);
      }
      break;
    case 2:
      if (field == 0) {
        std::get<2>(op.op).old_name = r.read_string();
      } else {
        std::get<2>(op.op).new_name = r.read_string();
      }
      break;
    case 3:
      std::get<3>(op.op).new_name = r.read_string();
      break;
    case 4:
      if (field == 0) {
        std::get<4>(op.op).name = r.read_string();
      } else {
        std::get<4>(op.op).ty = read_column_type(r, true);
      }
      break;
  }
}

AlterTableOp empty_variant(size_t variant) {
  AlterTableOp op;
  switch (variant) {
    case 0:
      op.op = AlterTableOp::AddColumn{};
      break;
    case 1:
      op.op = AlterTableOp::DropColumn{};
      break;
    case 2:
      op.op = AlterTableOp::RenameColumn{};
      break;
    case 3:
      op.op = AlterTableOp::RenameTable{};
      break;
    default:
      op.op = AlterTableOp::AlterColumnType{};
      break;
  }
  return op;
}

}  // namespace

AlterTableOp AlterTableOp::from_json(std::string_view text) {
  JsonReader r(text);
  int c = r.peek_nonws();
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  if (c != '{' && c != '[') r.fail_invalid_type("internally tagged enum AlterTableOp");
  bool object = c == '{';
  r.enter();
  r.advance();

  // Stage one: find the tag, keeping every other value.
  std::optional<size_t> variant;
  std::vector<Kept> kept;
  bool first = true;
  if (object) {
    std::string key;
    while (next_object_key(r, first, key)) {
      if (key == "op") {
        if (variant) fail_duplicate_field(r, "op");
        variant = read_tag(r);
      } else {
        kept.push_back(keep_value(r, std::move(key)));
      }
    }
    if (!variant) fail_missing_field(r, "op");
  } else {
    // Array elements have no keys to search for the tag, so it has to come first; an empty array
    // counts as a missing `op`.
    if (!next_array_element(r, first)) fail_missing_field(r, "op");
    variant = read_tag(r);
    while (next_array_element(r, first)) kept.push_back(keep_value(r, {}));
  }
  r.finish();

  // Stage two: the kept values as the fields of the tagged variant.
  std::span<const std::string_view> fields = kVariantFields[*variant];
  AlterTableOp op = empty_variant(*variant);
  // A reader over the text up to the value, moved to its start, so that refusals carry
  // the value's true position.
  auto read_kept = [&](const Kept& k, int field) {
    // The reader starts at offset 0 and steps to the value, so each kept value costs a walk over
    // the text before it. Cutting the text at `end` keeps it from reading into the next member.
    JsonReader sub(text.substr(0, k.end));
    while (sub.offset() < k.begin) sub.advance();
    read_variant_field(sub, *variant, field, op);
  };
  if (object) {
    uint32_t seen = 0;
    for (const Kept& k : kept) {
      int field = -1;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == k.key) field = static_cast<int>(i);
      }
      // Unknown keys are passed over, even repeated ones, though stage one has already parsed
      // their values.
      if (field < 0) continue;
      if ((seen >> field) & 1) fail_duplicate_field(r, fields[field]);
      // One bit per field position: for drop_column, `if_exists` then `name` takes `seen` from 0
      // to 2 to 3, and a second `name` finds bit 0 set.
      seen |= uint32_t{1} << field;
      read_kept(k, field);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // No field has a fallback: a drop_column without `if_exists` is refused instead of taking
      // the struct's default.
      if (!((seen >> i) & 1)) fail_missing_field(r, fields[i]);
    }
  } else {
    // The tag is not counted: ["drop_column","a"] keeps one value against two fields and is
    // refused with length 1.
    if (kept.size() != fields.size()) {
      fail_invalid_length(r, kept.size(),
                          "struct variant AlterTableOp::" + std::string(kVariantNames[*variant]) +
                              " with " + std::to_string(fields.size()) + " elements");
    }
    for (size_t i = 0; i < kept.size(); ++i) read_kept(kept[i], static_cast<int>(i));
  }
  return op;
}

std::string alter_op_to_json(const AlterTableOp& op) {
  std::string out;
  JsonRecordWriter w(out);
  w.tag_field(kTags[op.op.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          serialize_field_def(v.def, w.field("def"));
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          w.string_field("name", v.name);
          w.bool_field("if_exists", v.if_exists);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          w.string_field("old_name", v.old_name);
          w.string_field("new_name", v.new_name);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          w.string_field("new_name", v.new_name);
        } else {
          w.string_field("name", v.name);
          w.column_type_field(column_type_name(v.ty));
        }
      },
      op.op);
  w.finish();
  return out;
}

}  // namespace qv
