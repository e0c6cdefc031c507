/*
 * Recursive-descent parsing of the schema statements. Each entry point starts after the verb its
 * dispatcher consumed, reads tokens in grammar order and returns a finished TableSchema or
 * Statement, failing at the first token that does not fit. CREATE TABLE and ALTER TABLE ADD build
 * a FieldDef along the same path: name, type, key words, time naming, then default and generated
 * expression. Generated expressions recurse between parse_gen_concat, which joins operands on ||,
 * and parse_gen_expr, which reads one operand. The position of the shared Parser is the state that
 * links these functions, so their calls must follow the order of the text.
 */
#include "sql/ddl_parser.h"

#include <array>
#include <utility>
#include <vector>

#include "query/unicode_case.h"
#include "sql/literals.h"
#include "sql/query_error.h"
#include "sql/statement_names.h"
#include "sql/table_names.h"

namespace qv {
namespace {

// Error text only; the names really accepted are those of kTypes in parse_column_type, which also
// takes BOOL.
constexpr std::string_view kColumnTypePhrase =
    "TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON";
constexpr std::string_view kGenExprPhrase =
    "generated expression (field, string, ||, concat_ws, lower, upper, coalesce)";
// Lower case here and upper case in the DROP phrase, because read_method reports the word folded
// down and parse_drop reports it folded up.
constexpr std::string_view kMethodPhrase = "btree, hash, gin, gist, bm25, spatial, hnsw, or search";
constexpr std::string_view kDropMethodPhrase =
    "BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH";

constexpr std::string_view kCreatedUnix = "_created_unix";
constexpr std::string_view kUpdatedUnix = "_updated_unix";

// The size test must come first: with a suffix longer than s, the subtraction would wrap around.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Columns named like a time (…_at, …_time) are timestamps filled at insert.
void apply_time_naming(FieldDef& def) {
  // The match is case-sensitive and leaves def.ty as declared: created_at INTEGER stays Integer
  // with both flags set, while a name without either suffix has both cleared.
  const bool timed = ends_with(def.name, "_at") || ends_with(def.name, "_time");
  def.is_timestamptz = timed;
  def.default_now = timed;
}

// Built from scratch, so a type, default or generated expression declared for the column is
// dropped when CREATE TABLE puts this definition in its place.
FieldDef system_time_column(std::string_view name) {
  FieldDef def;
  def.name = std::string(name);
  def.ty = ColumnType::Integer;
  def.default_now = true;
  return def;
}

// For words the tokenizer leaves as identifiers. "upper" must already be in upper case, since only
// the token's text is folded.
bool is_ident_ci(const Token& t, std::string_view upper) {
  return t.is(TokenKind::Ident) && ascii_upper_copy(t.text) == upper;
}

IndexMethod read_method(Parser& p) {
  const std::string word = to_lower_full(p.expect_ident());
  if (std::optional<IndexMethod> m = index_method_from_name(word)) return *m;
  throw QueryError::expected(kMethodPhrase, word);
}

// Names keep their written order. At least one is required, and a trailing comma fails because a
// name must follow each comma.
std::vector<std::string> read_field_list(Parser& p) {
  std::vector<std::string> fields;
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    std::string f = p.expect_ident();
    check_name_chars(f);
    fields.push_back(std::move(f));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");
  return fields;
}

// The column name of a definition: a name the system does not fill itself.
std::string read_column_name(Parser& p) {
  std::string name = p.expect_ident();
  check_name_chars(name);
  check_declarable_column(name);
  return name;
}

// DEFAULT is looked for before GENERATED, so the reverse order leaves DEFAULT unread for the
// caller. default_now is not touched, which keeps what apply_time_naming set.
void read_default_and_generated(Parser& p, FieldDef& def) {
  ColumnDefault d = parse_column_default(p);
  def.default_uuid4 = d.uuid4;
  def.default_uuid5 = std::move(d.uuid5);
  def.generated = parse_generated_column(p);
}

void skip_optional_column(Parser& p) {
  if (p.peek().is_keyword(Keyword::Column)) p.advance();
}

// The arguments of CONCAT and COALESCE: one or more expressions, then ")".
std::vector<GenExpr> read_gen_args(Parser& p) {
  // The caller has already consumed "(". Reading one argument before the loop makes an empty list
  // such as CONCAT() fail in parse_gen_expr.
  std::vector<GenExpr> args;
  args.push_back(parse_gen_concat(p));
  while (p.peek().is(TokenKind::Comma)) {
    p.advance();
    args.push_back(parse_gen_concat(p));
  }
  p.expect_token(TokenKind::RParen, ")");
  return args;
}

}  // namespace

// Reads the declared columns first, then completes the list with the system's own. CREATE TABLE t
// (name TEXT) ends up with _key, name, _created_unix and _updated_unix, in that order.
TableSchema parse_create_table(Parser& p) {
  p.expect_keyword(Keyword::Table, "TABLE");
  TableSchema schema;
  schema.collection = parse_table_name(p);
  check_slug_table_name(schema.collection);
  p.expect_token(TokenKind::LParen, "(");
  while (true) {
    FieldDef def;
    def.name = read_column_name(p);
    def.ty = parse_column_type(p);
    // PRIMARY KEY is consumed only after _key. On another column PRIMARY stays unread, and the
    // check for ")" after the list rejects it.
    if (def.name == "_key" && p.peek().is_keyword(Keyword::Primary)) {
      p.expect_keyword(Keyword::Primary, "PRIMARY");
      p.expect_keyword(Keyword::Key, "KEY");
      def.is_primary_key = true;
    }
    apply_time_naming(def);
    read_default_and_generated(p, def);
    schema.fields.push_back(std::move(def));
    if (!p.peek().is(TokenKind::Comma)) break;
    p.advance();
  }
  p.expect_token(TokenKind::RParen, ")");

  bool has_key = false;
  bool has_created = false;
  bool has_updated = false;
  for (FieldDef& f : schema.fields) {
    has_key = has_key || f.name == "_key";
    // A declared time column is the system's column, so that the DDL SHOW CREATE TABLE
    // prints (which lists both) reads back to the same schema.
    if (f.name == kCreatedUnix) {
      // Overwritten in place, so the column keeps its declared position; the flag stops a second
      // copy from being appended below.
      f = system_time_column(kCreatedUnix);
      has_created = true;
    } else if (f.name == kUpdatedUnix) {
      f = system_time_column(kUpdatedUnix);
      has_updated = true;
    }
  }
  // A table declared without _key gets a Text key that defaults to a version 4 UUID, placed before
  // the declared columns.
  if (!has_key) {
    FieldDef key;
    key.name = "_key";
    key.ty = ColumnType::Text;
    key.is_primary_key = true;
    key.default_uuid4 = true;
    schema.fields.insert(schema.fields.begin(), std::move(key));
  }
  schema.indexes = IndexHint::default_for_table();
  if (!has_created) schema.fields.push_back(system_time_column(kCreatedUnix));
  if (!has_updated) schema.fields.push_back(system_time_column(kUpdatedUnix));
  return schema;
}

// Matching uses the upper-cased copy; the error quotes the word as it was typed.
ColumnType parse_column_type(Parser& p) {
  const std::string word = p.expect_ident();
  const std::string upper = to_upper_full(word);
  static constexpr std::array<std::pair<std::string_view, ColumnType>, 9> kTypes = {{
      {"TEXT", ColumnType::Text},
      {"INTEGER", ColumnType::Integer},
      {"REAL", ColumnType::Real},
      {"BOOL", ColumnType::Bool},
      {"BOOLEAN", ColumnType::Bool},
      {"TIMESTAMPTZ", ColumnType::Timestamptz},
      {"GEO", ColumnType::Geo},
      {"VECTOR", ColumnType::Vector},
      {"JSON", ColumnType::Json},
  }};
  for (const auto& [name, ty] : kTypes) {
    if (upper == name) return ty;
  }
  throw QueryError::expected(kColumnTypePhrase, word);
}

ColumnDefault parse_column_default(Parser& p) {
  ColumnDefault d;
  if (!p.peek().is_keyword(Keyword::Default)) return d;
  p.advance();
  const Token& t = p.peek();
  // Nothing after DEFAULT is consumed unless it is one of the two UUID functions. With DEFAULT 5
  // the result is empty and the 5 is still the next token, where CREATE TABLE expects "," or ")".
  if (!t.is(TokenKind::Ident)) return d;
  const std::string upper = to_upper_full(t.text);
  if (upper == "UUIDV4") {
    p.advance();
    p.expect_token(TokenKind::LParen, "(");
    p.expect_token(TokenKind::RParen, ")");
    d.uuid4 = true;
  } else if (upper == "UUIDV5") {
    p.advance();
    p.expect_token(TokenKind::LParen, "(");
    std::string ns = parse_string_or_param(p);
    p.expect_token(TokenKind::Comma, ",");
    std::string name = parse_string_or_param(p);
    p.expect_token(TokenKind::RParen, ")");
    // Only the two texts are stored, namespace first; no UUID is computed while parsing.
    d.uuid5 = std::make_pair(std::move(ns), std::move(name));
  }
  return d;
}

std::optional<GenExpr> parse_generated_column(Parser& p) {
  if (!is_ident_ci(p.peek(), "GENERATED")) return std::nullopt;
  p.advance();
  // ALWAYS, like STORED below, is optional and not recorded: with or without them the same
  // expression is returned.
  if (is_ident_ci(p.peek(), "ALWAYS")) p.advance();
  p.expect_keyword(Keyword::As, "AS");
  p.expect_token(TokenKind::LParen, "(");
  GenExpr e = parse_gen_concat(p);
  p.expect_token(TokenKind::RParen, ")");
  if (is_ident_ci(p.peek(), "STORED")) p.advance();
  return e;
}

GenExpr parse_gen_concat(Parser& p) {
  GenExpr first = parse_gen_expr(p);
  // A single operand is returned unwrapped. A chain such as a || b || c collects three items into
  // one concat rather than nesting pairs.
  if (!p.peek().is(TokenKind::Concat)) return first;
  std::vector<GenExpr> items;
  items.push_back(std::move(first));
  while (p.peek().is(TokenKind::Concat)) {
    p.advance();
    items.push_back(parse_gen_expr(p));
  }
  return GenExpr::concat(std::move(items));
}

GenExpr parse_gen_expr(Parser& p) {
  const Token& t = p.peek();
  if (t.is(TokenKind::Str)) return GenExpr::lit(p.advance().text);
  if (t.is(TokenKind::LParen)) {
    p.advance();
    // Parentheses add no node of their own, but they do group: (a || b) || c passes an inner
    // concat of a and b as the first item of the outer one.
    GenExpr inner = parse_gen_concat(p);
    p.expect_token(TokenKind::RParen, ")");
    return inner;
  }
  if (!t.is(TokenKind::Ident)) p.fail_expected(kGenExprPhrase);
  std::string name = p.advance().text;
  // A function name counts only when "(" follows, so a column called lower can still be used, as
  // in LOWER(lower).
  if (!p.peek().is(TokenKind::LParen)) return GenExpr::field(std::move(name));
  const std::string upper = ascii_upper_copy(name);
  if (upper == "LOWER" || upper == "UPPER") {
    p.advance();
    GenExpr inner = parse_gen_concat(p);
    p.expect_token(TokenKind::RParen, ")");
    return upper == "LOWER" ? GenExpr::lower(std::move(inner)) : GenExpr::upper(std::move(inner));
  }
  if (upper == "CONCAT") {
    p.advance();
    return GenExpr::concat(read_gen_args(p));
  }
  if (upper == "COALESCE") {
    p.advance();
    return GenExpr::coalesce(read_gen_args(p));
  }
  if (upper == "CONCAT_WS") {
    p.advance();
    // The separator must be a string or a parameter, not an expression. The loop then accepts any
    // number of arguments, including none.
    std::string sep = parse_string_or_param(p);
    std::vector<GenExpr> args;
    while (p.peek().is(TokenKind::Comma)) {
      p.advance();
      args.push_back(parse_gen_concat(p));
    }
    p.expect_token(TokenKind::RParen, ")");
    return GenExpr::concat_ws(std::move(sep), std::move(args));
  }
  // Another name followed by "(" is a field; the caller then fails on the "(".
  return GenExpr::field(std::move(name));
}

Statement parse_create_index(Parser& p) {
  p.expect_keyword(Keyword::Index, "INDEX");
  // The index's own name is accepted and dropped: indexes are known by table, method, field.
  if (!p.peek().is_keyword(Keyword::On)) p.expect_ident();
  p.expect_keyword(Keyword::On, "ON");
  Statement::CreateIndex s;
  s.table = parse_table_name(p);
  p.expect_keyword(Keyword::Using, "USING");
  s.method = read_method(p);
  s.fields = read_field_list(p);
  return Statement{std::move(s)};
}

// The same tail as CREATE INDEX from ON onwards, with the same method names and field checks, but
// no index name before it.
Statement parse_reindex(Parser& p) {
  p.expect_keyword(Keyword::On, "ON");
  Statement::Reindex s;
  s.table = parse_table_name(p);
  p.expect_keyword(Keyword::Using, "USING");
  s.method = read_method(p);
  s.fields = read_field_list(p);
  return Statement{std::move(s)};
}

Statement parse_alter_table(Parser& p) {
  p.expect_keyword(Keyword::Table, "TABLE");
  Statement::AlterTable s;
  s.table = parse_table_name(p);
  const Token& t = p.peek();
  // Checked before the token is consumed, so the error can quote it and the default case of the
  // switch is reached only for ADD.
  if (!(t.is_keyword(Keyword::Drop) || t.is_keyword(Keyword::Alter) ||
        t.is_keyword(Keyword::Rename) || t.is_keyword(Keyword::Add))) {
    throw QueryError::expected("ADD, DROP, RENAME, or ALTER", token_debug_text(t));
  }
  const Keyword action = p.advance().keyword;
  switch (action) {
    case Keyword::Drop: {
      skip_optional_column(p);
      AlterTableOp::DropColumn op;
      // IF EXISTS belongs after the optional COLUMN: DROP COLUMN IF EXISTS x.
      if (p.peek().is_keyword(Keyword::If)) {
        p.advance();
        p.expect_keyword(Keyword::Exists, "EXISTS");
        op.if_exists = true;
      }
      op.name = p.expect_ident();
      s.op.op = std::move(op);
      break;
    }
    case Keyword::Alter: {
      skip_optional_column(p);
      AlterTableOp::AlterColumnType op;
      op.name = p.expect_ident();
      // TYPE is read as an ordinary identifier, so its spelling is compared by hand, in any case.
      const std::string word = p.expect_ident();
      if (ascii_upper_copy(word) != "TYPE") throw QueryError::expected("TYPE", word);
      op.ty = parse_column_type(p);
      s.op.op = std::move(op);
      break;
    }
    case Keyword::Rename: {
      if (p.peek().is_keyword(Keyword::Column)) {
        p.advance();
        AlterTableOp::RenameColumn op;
        op.old_name = p.expect_ident();
        p.expect_keyword(Keyword::To, "TO");
        // The new name must pass the checks of a declared column; the old one is taken as read.
        op.new_name = read_column_name(p);
        s.op.op = std::move(op);
      } else if (p.peek().is_keyword(Keyword::To)) {
        p.advance();
        AlterTableOp::RenameTable op;
        op.new_name = p.expect_ident();
        check_slug_table_name(op.new_name);
        s.op.op = std::move(op);
      } else {
        throw QueryError::expected("COLUMN or TO", token_debug_text(p.peek()));
      }
      break;
    }
    default: {  // ADD
      skip_optional_column(p);
      FieldDef def;
      def.name = read_column_name(p);
      def.ty = parse_column_type(p);
      // PRIMARY KEY and NOT NULL may come in either order, but before DEFAULT or GENERATED. NOT
      // NULL is consumed and leaves no mark on def.
      while (true) {
        if (p.peek().is_keyword(Keyword::Primary)) {
          p.advance();
          p.expect_keyword(Keyword::Key, "KEY");
          // A table's key is its "_key" column, which CREATE TABLE always declares: another
          // key column would print as DDL that reads back to another table.
          if (def.name != "_key") {
            throw QueryError::invalid_value("column '" + def.name +
                                            "' cannot be a PRIMARY KEY: a table's key is _key");
          }
          def.is_primary_key = true;
        } else if (p.peek().is_keyword(Keyword::Not)) {
          p.advance();
          if (p.peek().is_keyword(Keyword::Null)) p.advance();
        } else {
          break;
        }
      }
      apply_time_naming(def);
      read_default_and_generated(p, def);
      s.op.op = AlterTableOp::AddColumn{std::move(def)};
      break;
    }
  }
  return Statement{std::move(s)};
}

Statement parse_drop(Parser& p) {
  // Consumes nothing and returns false when IF is absent; once IF is read, EXISTS is required.
  auto read_if_exists = [&p]() {
    if (!p.peek().is_keyword(Keyword::If)) return false;
    p.advance();
    if (!p.peek().is_keyword(Keyword::Exists)) {
      throw QueryError::expected("EXISTS", token_debug_text(p.peek()));
    }
    p.advance();
    return true;
  };
  // DROP [MATERIALIZED] VIEW: DROP TABLE of a view's name; VIEW and MATERIALIZED are words,
  // not keywords.
  const bool materialized =
      is_ident_ci(p.peek(), "MATERIALIZED") && is_ident_ci(p.peek_next(), "VIEW");
  const bool view = materialized || is_ident_ci(p.peek(), "VIEW");
  if (p.peek().is_keyword(Keyword::Table) || view) {
    p.advance();
    // MATERIALIZED VIEW is two tokens: the advance above took MATERIALIZED, this one takes VIEW.
    if (materialized) p.advance();
    Statement::DropTable s;
    s.view = view;
    s.if_exists = read_if_exists();
    s.name = parse_table_name(p);
    return Statement{std::move(s)};
  }
  if (p.peek().is_keyword(Keyword::Index)) {
    p.advance();
    Statement::DropIndex s;
    s.if_exists = read_if_exists();
    p.expect_keyword(Keyword::On, "ON");
    s.table = parse_table_name(p);
    p.expect_keyword(Keyword::Using, "USING");
    const std::string word = ascii_upper_copy(p.expect_ident());
    std::optional<IndexMethod> m;
    // Tries each method's name in upper case. The cast relies on the enumerators running from 0 to
    // kIndexMethodCount - 1 without gaps.
    for (size_t i = 0; i < kIndexMethodCount && !m; ++i) {
      if (ascii_upper_copy(index_method_name(static_cast<IndexMethod>(i))) == word) {
        m = static_cast<IndexMethod>(i);
      }
    }
    if (!m) throw QueryError::expected(kDropMethodPhrase, word);
    s.method = *m;
    p.expect_token(TokenKind::LParen, "(");
    // Exactly one field, unlike the list CREATE INDEX takes: a comma here fails the check for ")".
    s.field = p.expect_ident();
    p.expect_token(TokenKind::RParen, ")");
    return Statement{std::move(s)};
  }
  throw QueryError::expected("TABLE or INDEX", token_debug_text(p.peek()));
}

}  // namespace qv
