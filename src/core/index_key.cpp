#include "core/index_key.h"

#include <bit>

namespace qv {

namespace {

// Maps a double's bits onto a signed integer whose order is the IEEE 754 total order:
// negative values have every bit but the sign flipped, so larger magnitudes sort lower.
int64_t total_order_bits(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) {
  if (a.rep_.index() != b.rep_.index()) return a.rep_.index() <=> b.rep_.index();
  switch (a.kind()) {
    case IndexKey::Kind::Null:
      return std::strong_ordering::equal;
    case IndexKey::Kind::Bool:
      return a.as_bool() <=> b.as_bool();
    case IndexKey::Kind::Number:
      return total_order_bits(a.as_number()) <=> total_order_bits(b.as_number());
    case IndexKey::Kind::Str:
      // std::string compares bytes as unsigned char, so UTF-8 byte order holds.
      return a.as_str().compare(b.as_str()) <=> 0;
  }
  return std::strong_ordering::equal;
}

std::optional<IndexKey> index_key_of(const JsonValue& doc, std::string_view field) {
  const JsonValue* v = doc.get(field);
  if (v == nullptr) return IndexKey::null();
  switch (v->type()) {
    case JsonValue::Type::Null:
      return IndexKey::null();
    case JsonValue::Type::Bool:
      return IndexKey::boolean(v->as_bool());
    case JsonValue::Type::Number:
      return IndexKey::number(v->as_f64());
    case JsonValue::Type::String:
      return IndexKey::str(v->as_string());
    case JsonValue::Type::Array:
    case JsonValue::Type::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv
