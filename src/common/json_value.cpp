/*
 * Implements a JSON value as a tagged union, with type_ choosing which union member is alive, and
 * its object type as a vector of members in strictly ascending byte order of key. That order is
 * what lets lookup, insertion and removal use binary search, so a member list from outside goes
 * through normalize first. Scalars share one 64-bit word, n_, which kind_ tells how to read for
 * numbers. Strings, arrays and objects are built in place and must be destroyed by hand before the
 * storage takes another type.
 */
#include "common/json_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qv {

namespace {

bool key_less(const JsonValue::Object::Member& a, const JsonValue::Object::Member& b) {
  return a.first < b.first;
}

}  // namespace

// ---- Object ----

void JsonValue::Object::normalize(std::vector<Member>& members) {
  // Documents are mostly written by this engine, whose objects are already sorted: check
  // first, and sort only when needed.
  size_t n = members.size();
  size_t i = 1;
  while (i < n && members[i - 1].first < members[i].first) ++i;
  // Lists of zero or one member also leave here, since i starts at 1.
  if (i >= n) return;
  // Stable, so that among repeated keys the last one read stays last.
  std::stable_sort(members.begin(), members.end(), key_less);
  // Keeps the last of each run of equal keys. For keys b, a, b the sort gives a, b, b: a stays at
  // 0, the first b is skipped, the second moves to 1, and the erase drops the leftover slot.
  size_t out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && members[k].first == members[k + 1].first) continue;
    if (out != k) members[out] = std::move(members[k]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

JsonValue::Object JsonValue::Object::from_members(std::vector<Member> members) {
  normalize(members);
  return Object(std::move(members));
}

const JsonValue* JsonValue::Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonValue::Object::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

// An insertion shifts later members and may reallocate, so pointers obtained from find must not be
// kept across it.
void JsonValue::Object::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::move(key), std::move(value));
  }
}

bool JsonValue::Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// ---- JsonValue ----

JsonValue::JsonValue(const JsonValue& other) : type_(other.type_), kind_(other.kind_) {
  // The union holds no live member yet, hence placement new rather than assignment.
  switch (type_) {
    case Type::String:
      new (&s_) std::string(other.s_);
      break;
    case Type::Array:
      new (&a_) Array(other.a_);
      break;
    case Type::Object:
      new (&o_) Object(other.o_);
      break;
    default:
      n_ = other.n_;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // Copying first leaves this value untouched if an allocation throws, and keeps `other`
    // readable when it lives inside this value.
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (type_ < Type::String) {
    // Nothing to release, and `other` cannot live inside a scalar.
    new (this) JsonValue(std::move(other));
  } else if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])): take it out
    // before destroying what we hold.
    JsonValue tmp(std::move(other));
    if (type_ >= Type::String) destroy();
    type_ = Type::Null;
    new (this) JsonValue(std::move(tmp));
  }
  return *this;
}

// Leaves type_ as it was, so the caller must reset it or build a new value before the destructor
// can run again.
void JsonValue::destroy() {
  switch (type_) {
    case Type::String:
      s_.~basic_string();
      break;
    case Type::Array:
      a_.~Array();
      break;
    case Type::Object:
      o_.~Object();
      break;
    default:
      break;
  }
}

JsonValue JsonValue::from_f64(double f) {
  return JsonValue(Type::Number, NumKind::Float, std::bit_cast<uint64_t>(f));
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = Type::String;
  new (&v.s_) std::string(std::move(s));
  return v;
}

JsonValue JsonValue::array(Array a) {
  JsonValue v;
  v.type_ = Type::Array;
  new (&v.a_) Array(std::move(a));
  return v;
}

JsonValue JsonValue::object(Object o) {
  JsonValue v;
  v.type_ = Type::Object;
  new (&v.o_) Object(std::move(o));
  return v;
}

double JsonValue::as_f64_slow() const {
  if (type_ != Type::Number) return std::numeric_limits<double>::quiet_NaN();
  // The signed cast comes first: all 64 bits set reads as -1 for Int, but as about 1.8e19 for
  // UInt.
  if (kind_ == NumKind::Int) return static_cast<double>(static_cast<int64_t>(n_));
  if (kind_ == NumKind::UInt) return static_cast<double>(n_);
  return std::bit_cast<double>(n_);
}

void JsonValue::wrong_type(const char* wanted) const {
  throw std::logic_error(std::string("JsonValue is not ") + wanted);
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  return o_.find(key);
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  using Type = JsonValue::Type;
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.n_ == b.n_;
    case Type::Number:
      // Numbers of different kinds are unequal even when they denote the same quantity, such as
      // Int 1 and Float 1.0.
      if (a.kind_ != b.kind_) return false;
      if (a.kind_ == JsonValue::NumKind::Float) {
        // Compared as doubles, not bits: 0.0 equals -0.0, and a NaN differs even from itself.
        return std::bit_cast<double>(a.n_) == std::bit_cast<double>(b.n_);
      }
      return a.n_ == b.n_;
    case Type::String:
      return a.s_ == b.s_;
    case Type::Array:
      return a.a_ == b.a_;
    case Type::Object:
      return a.o_ == b.o_;
  }
  return false;
}

}  // namespace qv
