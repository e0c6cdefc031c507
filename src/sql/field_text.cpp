/*
 * Builds column specs for names and JSON paths; the string forms are those same specs put through
 * encode, so escaping is left to ColumnSpec.
 */
#include "sql/field_text.h"

#include <utility>
#include <vector>

namespace qv {

std::string member_text(std::string name) {
  ColumnSpec spec;
  spec.body = ColumnSpec::Member{std::move(name)};
  return spec.encode();
}

ColumnSpec read_field_path(Parser& p, std::string name) {
  ColumnSpec spec;
  if (!p.peek().is(TokenKind::Arrow) && !p.peek().is(TokenKind::LongArrow)) {
    spec.body = ColumnSpec::Member{std::move(name)};
    return spec;
  }
  ColumnSpec::JsonPath path;
  path.parts.push_back(std::move(name));
  while (p.peek().is(TokenKind::Arrow) || p.peek().is(TokenKind::LongArrow)) {
    // The operator decides whether the key after it is the last: a->b->>c gives parts a, b, c with
    // as_text set.
    const bool last = p.advance().is(TokenKind::LongArrow);
    path.parts.push_back(take_name_token(p));
    if (last) {
      // ->> yields text, so nothing can follow it.
      path.as_text = true;
      break;
    }
  }
  spec.body = std::move(path);
  return spec;
}

std::string parse_field_path(Parser& p, std::string name) {
  return read_field_path(p, std::move(name)).encode();
}

}  // namespace qv
