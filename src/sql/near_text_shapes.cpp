#include "sql/near_text_shapes.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <utility>

#include "sql/compile_select.h"
#include "sql/literals.h"
#include "sql/nesting.h"
#include "sql/select_parser.h"
#include "sql/tokenizer.h"

namespace qv {

namespace {

constexpr size_t kShapes = 8;

std::vector<float> narrowed(const std::vector<double>& numbers) {
  std::vector<float> v;
  v.reserve(numbers.size());
  for (double x : numbers) v.push_back(to_f32_nearest(x));
  return v;
}

}  // namespace

std::optional<size_t> NearTextShapes::shape_of(std::string_view text,
                                               std::vector<double>& numbers) const {
  for (auto s = shapes_.rbegin(); s != shapes_.rend(); ++s) {
    if (text.size() <= s->prefix.size() + s->suffix.size() || !text.starts_with(s->prefix) ||
        !text.ends_with(s->suffix)) {
      continue;
    }
    // The bytes before the literal are the shape's, so the tokenizer stands where it did at
    // the '[': it reads a list there exactly when this reader does, and the bytes after it
    // then give the shape's tokens again.
    size_t end = s->prefix.size();
    std::optional<std::vector<double>> read = read_number_list(text, end);
    if (!read || read->empty() || end != text.size() - s->suffix.size()) continue;
    numbers = std::move(*read);
    return static_cast<size_t>(shapes_.rend() - s) - 1;
  }
  return std::nullopt;
}

std::optional<SelectQuery> NearTextShapes::bind(std::string_view text) const {
  std::vector<double> numbers;
  const std::optional<size_t> at = shape_of(text, numbers);
  if (!at) return std::nullopt;
  return shapes_[*at].prepared.bind_vector(narrowed(numbers));
}

std::optional<NearTextShapes::InPlace> NearTextShapes::bind_in_place(std::string_view text) {
  // shape_of's search, each literal read straight into the vector of the shape's pipeline
  // (narrowed as bind_vector_in_place narrows): no list of 64-bit numbers between.
  std::vector<float> unkept;
  for (auto s = shapes_.rbegin(); s != shapes_.rend(); ++s) {
    if (text.size() <= s->prefix.size() + s->suffix.size() || !text.starts_with(s->prefix) ||
        !text.ends_with(s->suffix)) {
      continue;
    }
    std::vector<float>* slot = s->prepared.vector_slot(s->bound);
    std::vector<float>& into = slot != nullptr ? *slot : unkept;
    size_t end = s->prefix.size();
    if (!read_number_list_f32(text, end, into) || into.empty() ||
        end != text.size() - s->suffix.size()) {
      continue;
    }
    // A slot half written by a literal that did not read is written whole before its use.
    if (slot == nullptr) return std::nullopt;
    // The plan reads the steps' kinds and columns, which a new literal leaves as they are.
    if (!s->texts) s->texts = plan_pipeline_texts(s->bound);
    return InPlace{&s->bound, &*s->texts};
  }
  return std::nullopt;
}

SelectQuery NearTextShapes::compile(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  // The tokenizer feeds the scan that parse_select's nesting check reads first: nothing
  // before that check recurses.
  SelectFormScan scan;
  std::vector<Token> tokens = tokenize(text, spans, scan);
  const bool one_list =
      spans.size() == 1 &&
      std::none_of(tokens.begin(), tokens.end(), [](const Token& t) {
        return t.is(TokenKind::Param);
      }) &&
      !reads_clock(tokens);
  if (!one_list) return parse_select(std::move(tokens), {}, scan);
  const auto [first, last] = spans.front();
  std::string prefix(text.substr(0, first));
  std::string suffix(text.substr(last));
  const size_t hash = absl::HashOf(prefix, suffix);
  if (!met_once_.again(hash)) return parse_select(std::move(tokens), {}, scan);
  // The literal becomes the text's one parameter; the shape is kept only when binding this
  // very literal into that compile gives what the text's own parse does.
  std::vector<Token> shaped = tokens;
  auto list = std::find_if(shaped.begin(), shaped.end(),
                           [](const Token& t) { return t.is(TokenKind::NumList); });
  const std::vector<float> literal = narrowed(*list->numbers);
  *list = Token::parameter(1);
  SelectQuery compiled = parse_select(std::move(tokens), {}, scan);
  PreparedSelect prepared(std::move(shaped));
  if (literal.empty() || prepared.bind_vector(literal) != compiled) return compiled;
  if (shapes_.size() >= kShapes) shapes_.erase(shapes_.begin());
  shapes_.push_back(Shape{std::move(prefix), std::move(suffix), std::move(prepared), {}, {}});
  return compiled;
}

}  // namespace qv
