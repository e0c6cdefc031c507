// What a materialized view's query reads, found on the tokens of its text: the collections
// it names after FROM and the labels of its MATCH node patterns. The statement layer uses it
// to refuse a REFRESH whose FROM names nothing, and to keep a view reading a table that ALTER
// TABLE renames, or whose column it renames: the view's query is kept as text, so the rename
// edits the text at the tokens naming the table or column and leaves every other byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct ViewSources {
  // FROM items that are collections (`FROM a`, `FROM public.a`, `FROM a AS x, b`), in order.
  std::vector<std::string> from;
  // Labels of node patterns: `(x:label …`.
  std::vector<std::string> labels;
};

// None found in a text that does not tokenize (compiling it fails anyway).
ViewSources view_sources(std::string_view query_text);

// The text with the table `from` renamed `to` where it names a table: FROM items and MATCH
// labels (quoted ones too), `from.` qualifying a column where no alias stands for it, and a
// text compared with `_collection` (=, !=, <>, IN). None when nothing changes.
std::optional<std::string> rename_view_table(std::string_view query_text, std::string_view from,
                                             std::string_view to);

// The text with the column `from` of `table` renamed `to`, in each SELECT (a UNION arm) that
// reads `table`: qualified by the table or an alias bound to it (`e.amount`, `a.amount` of
// `(a:table)`, `{amount: …}` of such a pattern), and unqualified in a SELECT whose FROM names
// the table. An output name after AS, a function name, and in ORDER BY a name the select
// list gives an output, are not columns and stay. None when nothing changes.
std::optional<std::string> rename_view_column(std::string_view query_text, std::string_view table,
                                              std::string_view from, std::string_view to);

// Where a MATCH reads `column` through a node variable that no label binds (`b.column`, or
// `(b {column: …})`), each as "b.column", once, in text order; none when it does not. Such
// a node may be any collection's document that the walk reaches, so a rename of one table's
// column cannot be followed in the text.
std::vector<std::string> unlabeled_column_reads(std::string_view query_text,
                                                std::string_view column);

}  // namespace qv
