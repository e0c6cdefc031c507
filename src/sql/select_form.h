// Which form a SELECT's tokens take (collection, graph over MATCH, shortest path, multi-FROM
// join), told without parsing, together with the nesting check every entry makes before it
// parses. The scan reads the tokens in order, in as many pieces as they come: the tokenizer
// hands it each stretch of tokens it has just written, so a long text is not walked again
// once it is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sql/token.h"

namespace qv {

enum class SelectForm : uint8_t { Collection, Match, Shortest, Join };

class SelectFormScan {
 public:
  // The next tokens of the list, in order.
  void feed(std::span<const Token> tokens);

  // The form of the tokens fed so far. A comma at bracket depth 0 after the first FROM,
  // before any ORDER, LIMIT, GROUP, UNION or WITH at depth 0, makes a join; FROM MATCH
  // anywhere a MATCH select, a shortest-path one when SHORTEST follows. A list that does not
  // start with SELECT reads as a collection select.
  SelectForm form() const;
  // Whether brackets nest past kMaxNestingDepth somewhere in the tokens fed so far (the
  // nesting check's refusal).
  bool too_deep() const { return too_deep_; }

 private:
  enum class Items : uint8_t { Before, Reading, Done };
  bool started_ = false;
  bool select_ = false;
  Items items_ = Items::Done;
  size_t depth_ = 0;
  size_t nesting_ = 0;
  bool too_deep_ = false;
  bool join_ = false;
  bool from_match_ = false;
  bool shortest_ = false;
  // The two tokens before the next one: FROM, then MATCH.
  bool last_from_ = false;
  bool from_match_before_ = false;
};

}  // namespace qv
