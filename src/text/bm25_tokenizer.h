// The tokenizer of the BM25 index, used alike for document texts and for queries: lower-cased
// runs of alphanumeric characters that take at least three bytes in UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Tokens of a text, in order of occurrence, repeats included.
std::vector<std::string> bm25_tokenize(std::string_view text);

// The text lower-cased for tokenizing: the full Unicode mapping, each run of alphanumeric
// characters on its own. Lower-casing the whole text at once would let a capital sigma take its
// final or ordinary form from the letters beyond a following '.', ':' or apostrophe, and the
// same word would then be two terms.
std::string token_lowercase(std::string_view text);

// The same tokens as views into `lowered`, which must already be the output of
// token_lowercase. Appends to `out`. For callers that tokenize many texts and would rather not
// allocate a string per token.
void bm25_tokenize_lowered(std::string_view lowered, std::vector<std::string_view>& out);

}  // namespace qv
