// JsonValue: the engine's in-memory JSON value. Payloads, edge metadata, parameters and
// result rows are held as JsonValue; its text form is produced by json_writer.h and read
// by json_reader.h. Objects keep their keys unique and in ascending byte order, so two
// equal objects always have the same text.
#pragma once

#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class JsonValue {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  // UInt holds every integer >= 0, Int only negative ones, Float everything else.
  enum class NumKind : uint8_t { UInt, Int, Float };
  using Array = std::vector<JsonValue>;

  // A sorted flat map: members in ascending byte order of their keys, keys unique.
  class Object {
   public:
    using Member = std::pair<std::string, JsonValue>;
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object() = default;
    // Takes members in any order; where a key repeats, the last member wins.
    static Object from_members(std::vector<Member> members);

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    const std::vector<Member>& members() const { return members_; }

    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // A repeated key replaces the earlier value.
    void insert_or_assign(std::string key, JsonValue value);
    bool erase(std::string_view key);

    friend bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

   private:
    friend class JsonReader;  // hands over members it has already ordered
    // Sorts and removes repeated keys (last wins) in place; a no-op for sorted input.
    static void normalize(std::vector<Member>& members);
    explicit Object(std::vector<Member> sorted_unique) : members_(std::move(sorted_unique)) {}
    std::vector<Member> members_;
  };

  JsonValue() : n_(0) {}
  JsonValue(const JsonValue& other);
  // A moved-from string, array or object becomes null: what it leaves behind owns no
  // memory, so it is simply forgotten. The parser moves every value through its stacks,
  // and the destructor calls saved that way are measurable.
  JsonValue(JsonValue&& other) noexcept : type_(other.type_), kind_(other.kind_) {
    switch (type_) {
      case Type::String:
        new (&s_) std::string(std::move(other.s_));
        break;
      case Type::Array:
        new (&a_) Array(std::move(other.a_));
        break;
      case Type::Object:
        new (&o_) Object(std::move(other.o_));
        break;
      default:
        n_ = other.n_;
        return;
    }
    other.type_ = Type::Null;
    other.n_ = 0;
  }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() {
    if (type_ >= Type::String) destroy();
  }

  static JsonValue boolean(bool b) { return JsonValue(Type::Bool, NumKind::UInt, b ? 1 : 0); }
  static JsonValue from_u64(uint64_t u) { return JsonValue(Type::Number, NumKind::UInt, u); }
  static JsonValue from_i64(int64_t i) {
    return JsonValue(Type::Number, i < 0 ? NumKind::Int : NumKind::UInt, static_cast<uint64_t>(i));
  }
  static JsonValue from_f64(double f);
  static JsonValue string(std::string s);
  static JsonValue array(Array a = {});
  static JsonValue object(Object o = {});

  Type type() const { return type_; }
  // Meaningful for numbers only.
  NumKind num_kind() const { return kind_; }

  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_u64() const { return is_number() && kind_ == NumKind::UInt; }
  bool is_i64() const { return is_number() && kind_ == NumKind::Int; }
  bool is_f64() const { return is_number() && kind_ == NumKind::Float; }

  // False for anything but true.
  bool as_bool() const { return type_ == Type::Bool && n_ != 0; }
  // The integer, when this is an integer that fits.
  std::optional<uint64_t> as_u64() const {
    if (type_ == Type::Number && kind_ == NumKind::UInt) return n_;
    return std::nullopt;
  }
  std::optional<int64_t> as_i64() const {
    if (type_ != Type::Number || kind_ == NumKind::Float) return std::nullopt;
    if (kind_ == NumKind::UInt && n_ > uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<int64_t>(n_);
  }
  // Any number, converted to the nearest f64; NaN for a value that is not a number.
  double as_f64() const {
    if (type_ == Type::Number && kind_ == NumKind::Float) return std::bit_cast<double>(n_);
    return as_f64_slow();
  }

  // The accessors below throw std::logic_error when the value has another type.
  const std::string& as_string() const {
    if (type_ != Type::String) [[unlikely]]
      wrong_type("a string");
    return s_;
  }
  std::string& as_string() {
    if (type_ != Type::String) [[unlikely]]
      wrong_type("a string");
    return s_;
  }
  const Array& as_array() const {
    if (type_ != Type::Array) [[unlikely]]
      wrong_type("an array");
    return a_;
  }
  Array& as_array() {
    if (type_ != Type::Array) [[unlikely]]
      wrong_type("an array");
    return a_;
  }
  const Object& as_object() const {
    if (type_ != Type::Object) [[unlikely]]
      wrong_type("an object");
    return o_;
  }
  Object& as_object() {
    if (type_ != Type::Object) [[unlikely]]
      wrong_type("an object");
    return o_;
  }

  // The member's value, or nullptr when absent or when this is not an object.
  const JsonValue* get(std::string_view key) const;

  // Numbers compare equal only with the same kind: the integer 1 differs from the float 1.0.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  JsonValue(Type t, NumKind k, uint64_t bits) : type_(t), kind_(k), n_(bits) {}
  void destroy();
  double as_f64_slow() const;
  [[noreturn]] void wrong_type(const char* wanted) const;

  Type type_ = Type::Null;
  NumKind kind_ = NumKind::UInt;
  union {
    uint64_t n_;  // bool, u64, i64 or the f64's bits, by type_ and kind_
    std::string s_;
    Array a_;
    Object o_;
  };
};

}  // namespace qv
