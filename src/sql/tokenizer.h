// The SQL tokenizer: cuts a text into the token list that every parser reads. It knows no
// statements: it drops whitespace, comments and semicolons and ends the list with one Eof.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/select_form.h"
#include "sql/token.h"

namespace qv {

// A token list the caller is done with, kept for the next tokenize on this thread to write
// into when it is no larger than kKeptTokenList tokens (its tokens are destroyed now): a
// thread that reads texts of some thousand tokens again and again writes them into memory
// already in place, instead of a fresh block the allocator maps and returns each time.
void recycle_tokens(std::vector<Token>&& tokens);
inline constexpr size_t kKeptTokenList = size_t{1} << 16;

// The tokens of a UTF-8 text (bytes that are not well-formed UTF-8 read as U+FFFD), ending
// with exactly one Eof. Throws QueryError at the first character that starts no token.
std::vector<Token> tokenize(std::string_view text);

// The same, also giving the byte range [first, second) of each NumList token, in order.
std::vector<Token> tokenize(std::string_view text,
                            std::vector<std::pair<size_t, size_t>>& list_spans);
// The same, every token also fed to `scan` in order, a stretch at a time while the stretch
// is still in cache.
std::vector<Token> tokenize(std::string_view text,
                            std::vector<std::pair<size_t, size_t>>& list_spans,
                            SelectFormScan& scan);

// The same, also giving the byte range [first, second) of every token, in order (Eof's is
// the empty range at the end): for an edit of the text at the tokens it names.
std::vector<Token> tokenize_with_spans(std::string_view text,
                                       std::vector<std::pair<size_t, size_t>>& token_spans);

// The numbers of the bracketed list at `text[pos]` as the tokenizer reads a NumList token
// there, `pos` moved past its ']'; none (pos unchanged) where the tokenizer would read the
// text token by token instead.
std::optional<std::vector<double>> read_number_list(std::string_view text, size_t& pos);
// The same numbers written into `out` (emptied first), each narrowed to the nearest 32-bit
// float as a vector literal narrows it (to_f32_nearest): false where read_number_list gives
// none, `out` then unspecified and `pos` unchanged.
bool read_number_list_f32(std::string_view text, size_t& pos, std::vector<float>& out);

// The Num token of a number text as the tokenizer cuts it (ASCII digits with at most one
// point, after a minus perhaps), for a reader of its own that must read numbers alike.
Token read_number_token(const std::string& text);

// The text without its trailing semicolons (all of them; anything else, whitespace
// included, stops the trimming).
std::string_view trim_statement_end(std::string_view text);

// The text from its first token on: leading whitespace and comments (line and block, read
// as the tokenizer reads them) dropped, for a reader that decides by the first words.
std::string_view skip_leading_comments(std::string_view text);

}  // namespace qv
