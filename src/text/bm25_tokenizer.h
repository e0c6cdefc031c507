// The tokenizer of the BM25 index, used alike for document texts and for queries: lower-cased
// runs of alphanumeric characters that take at least three bytes in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Tokens of a text, in order of occurrence, repeats included.
std::vector<std::string> bm25_tokenize(std::string_view text);

// The same tokens as views into `lowered`, which must already be the output of
// unicode_lowercase. Appends to `out`. For callers that tokenize many texts and would rather not
// allocate a string per token.
void bm25_tokenize_lowered(std::string_view lowered, std::vector<std::string_view>& out);

}  // namespace qv
