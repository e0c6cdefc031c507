// Tokens and keywords of the SQL dialect: what the tokenizer produces and every parser reads.
// A token's debug text (Kw(From), Ident("x"), Num(1.0), Comma) is what parse errors show.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// In this order; the position is the kind's number.
enum class TokenKind : uint8_t {
  Kw,
  Ident,
  Str,
  Num,
  Star,
  Comma,
  Eq,
  Neq,
  Gt,
  Lt,
  Gte,
  Lte,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Arrow,
  LongArrow,
  BackArrow,
  Colon,
  LBracket,
  RBracket,
  Dot,
  DotDot,
  Dash,
  Plus,
  Slash,
  Concat,
  VecCosineOp,
  VecL2Op,
  VecDotOp,
  VecL1Op,
  ArrayContains,
  Param,
  Eof,
  // A bracketed list of plain numbers where a vector literal stands, read in one pass.
  NumList,
};
inline constexpr size_t kTokenKindCount = 36;

// In this order; the member names are the keywords' debug texts.
// clang-format off
enum class Keyword : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit, Rollback, Compact,
};
// clang-format on
inline constexpr size_t kKeywordCount = 73;

// "Select", "VectorNear", "None_".
std::string_view keyword_name(Keyword k);
// The SQL spelling: "SELECT", "VECTOR_NEAR", "NONE".
std::string_view keyword_sql_text(Keyword k);
// The spelling in small letters ("select", "vector_near", "none"), used where a keyword
// stands in place of a name.
std::string_view keyword_lower_text(Keyword k);
// The keyword spelled by a word already raised to capitals, if any.
std::optional<Keyword> keyword_from_upper(std::string_view upper_word);

// "Comma", "LParen", "Eof", ...: the kind's name.
std::string_view token_kind_name(TokenKind kind);

// A token's text: up to 15 bytes in place (most names), longer ones on the heap.
// Half the size of a std::string, since a long text holds a token for every few bytes; it
// reads as a std::string_view and converts to a std::string where a name is kept.
class TokenText {
 public:
  TokenText() noexcept { clear_inline(); }
  TokenText(std::string_view s) { assign(s); }  // NOLINT: a text is written as a string
  TokenText(const std::string& s) { assign(s); }  // NOLINT
  TokenText(const char* s) { assign(std::string_view(s)); }  // NOLINT
  TokenText(const TokenText& o) { assign(o.view()); }
  TokenText(TokenText&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.clear_inline();
  }
  TokenText& operator=(const TokenText& o) {
    if (this != &o) {
      TokenText copy(o);
      swap(copy);
    }
    return *this;
  }
  TokenText& operator=(TokenText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.clear_inline();
    }
    return *this;
  }
  ~TokenText() { release(); }

  size_t size() const {
    if (!on_heap()) return bytes_[kTag];
    uint64_t n = 0;
    std::memcpy(&n, bytes_ + sizeof(char*), kHeapSizeBytes);
    return n;
  }
  bool empty() const { return size() == 0; }
  const char* data() const {
    if (!on_heap()) return reinterpret_cast<const char*>(bytes_);
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const TokenText& a, const TokenText& b) { return a.view() == b.view(); }
  friend bool operator==(const TokenText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const TokenText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const TokenText& a, const char* b) {
    return a.view() == std::string_view(b);
  }

 private:
  static constexpr size_t kTag = 15;
  static constexpr uint8_t kHeap = 0xFF;
  static constexpr size_t kHeapSizeBytes = 7;

  bool on_heap() const { return bytes_[kTag] == kHeap; }
  void clear_inline() {
    bytes_[0] = 0;
    bytes_[kTag] = 0;
  }
  void release() {
    if (on_heap()) delete[] data();
  }
  void swap(TokenText& o) noexcept {
    uint8_t tmp[sizeof bytes_];
    std::memcpy(tmp, bytes_, sizeof bytes_);
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    std::memcpy(o.bytes_, tmp, sizeof bytes_);
  }
  void assign(std::string_view s) {
    if (s.size() <= kTag) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<uint8_t>(s.size());
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const uint64_t n = s.size();
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, kHeapSizeBytes);
    bytes_[kTag] = kHeap;
  }

  // In place: the bytes, their count in the last byte. On the heap: the pointer, the count
  // in the next seven bytes, kHeap in the last.
  uint8_t bytes_[16];
};

// The numbers of a NumList token, shared by the token's copies: a pointer's size, as the
// token's other payloads are small.
class TokenNumbers {
 public:
  TokenNumbers() = default;
  explicit TokenNumbers(std::vector<double> values)
      : block_(new Block{{1}, std::move(values)}) {}
  TokenNumbers(const TokenNumbers& o) noexcept : block_(o.block_) { retain(); }
  TokenNumbers(TokenNumbers&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  TokenNumbers& operator=(TokenNumbers o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~TokenNumbers() {
    if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete block_;
    }
  }

  explicit operator bool() const { return block_ != nullptr; }
  const std::vector<double>& operator*() const { return block_->values; }
  const std::vector<double>* operator->() const { return &block_->values; }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    std::vector<double> values;
  };
  void retain() {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Block* block_ = nullptr;
};

// A plain value; only Kw, Ident, Str, Num, Param and NumList use their payload fields. A
// long text holds a token for every few bytes and every parse walks them more than once, so a
// token is kept to three words: the kinds' payloads never meet in one token and share their
// two words. Sixteen zero bytes read as every payload's empty value (no text, zero, no
// numbers), so a field of another kind reads as empty rather than as stray bytes.
struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword keyword = Keyword::Select;  // Kw
  // Num written without a point whose value fits in 64 bits: the exact integer, as its
  // magnitude with num's sign. Such a literal is an integer value, not a float.
  bool integral = false;
  union {
    uint64_t words_[2];
    TokenText text;  // Ident (the word as written), Str (the content)
    struct {
      double num;  // Num
      union {
        uint64_t param;      // Param: 1 or more
        uint64_t magnitude;  // Num, when integral
      };
    };
    // NumList: the numbers in order, each the value a Num token of its text holds (shared,
    // so that copying the token stays cheap).
    TokenNumbers numbers;
  };

  Token() noexcept : words_{0, 0} {}
  Token(const Token& o) : kind(o.kind), keyword(o.keyword), integral(o.integral), words_{0, 0} {
    if (has_text()) {
      std::construct_at(&text, o.text);
    } else if (kind == TokenKind::NumList) {
      std::construct_at(&numbers, o.numbers);
    } else {
      words_[0] = o.words_[0];
      words_[1] = o.words_[1];
    }
  }
  // Both payloads that own something (a text on the heap, shared numbers) move as their
  // bytes, leaving zeros behind.
  Token(Token&& o) noexcept : kind(o.kind), keyword(o.keyword), integral(o.integral) {
    take_words(o);
  }
  Token& operator=(const Token& o) {
    if (this != &o) {
      Token copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Token& operator=(Token&& o) noexcept {
    if (this != &o) {
      release();
      kind = o.kind;
      keyword = o.keyword;
      integral = o.integral;
      take_words(o);
    }
    return *this;
  }
  ~Token() { release(); }

  static Token simple(TokenKind kind) {
    Token t;
    t.kind = kind;
    return t;
  }
  static Token kw(Keyword k) {
    Token t = simple(TokenKind::Kw);
    t.keyword = k;
    return t;
  }
  static Token ident(std::string_view s) {
    Token t = simple(TokenKind::Ident);
    std::construct_at(&t.text, s);
    return t;
  }
  static Token str(std::string_view s) {
    Token t = simple(TokenKind::Str);
    std::construct_at(&t.text, s);
    return t;
  }
  static Token number(double v) {
    Token t = simple(TokenKind::Num);
    t.num = v;
    return t;
  }
  static Token integer(double v, uint64_t magnitude) {
    Token t = number(v);
    t.integral = true;
    t.magnitude = magnitude;
    return t;
  }
  static Token parameter(uint64_t n) {
    Token t = simple(TokenKind::Param);
    t.param = n;
    return t;
  }
  static Token number_list(std::vector<double> values) {
    Token t = simple(TokenKind::NumList);
    std::construct_at(&t.numbers, std::move(values));
    return t;
  }

  bool is(TokenKind k) const { return kind == k; }
  bool is_keyword(Keyword k) const { return kind == TokenKind::Kw && keyword == k; }

  // Kinds without payload compare by kind alone.
  bool operator==(const Token& o) const;

 private:
  bool has_text() const { return kind == TokenKind::Ident || kind == TokenKind::Str; }
  void take_words(Token& o) noexcept {
    std::memcpy(words_, o.words_, sizeof words_);
    std::memset(o.words_, 0, sizeof o.words_);
  }
  void release() noexcept {
    if (has_text()) {
      std::destroy_at(&text);
    } else if (kind == TokenKind::NumList) {
      std::destroy_at(&numbers);
    }
  }
};
static_assert(sizeof(Token) == 24);

// Kw(From), Ident("a\"b"), Str("x\n"), Num(3.0), Num(1e16), Param(1), Comma, Eof, NumList(128).
std::string token_debug_text(const Token& t);

}  // namespace qv
