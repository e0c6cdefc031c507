// A collection's documents are looked up by key through the slug "<collection>/<key>",
// which finds a document only while its "_key" member is its slug's key. A put may keep a
// caller's own "_key" ("a/x" holding "_key": "y"): a filter on "_key" reads the member, so
// for such a collection the lookup would miss "a/x" for 'y'. Its key filters scan instead.
#pragma once

#include <string_view>

#include "core/database.h"

namespace qv {

// Whether some document of `collection` holds a "_key" string other than its slug's key (a
// member that is no string, or absent, passes no string key filter, and the lookup's own
// check of the member answers for it). Once true it stays true until the database is
// opened again: a removal need not find out whether the last such member left. The first
// ask after an open reads each member's "_key" once; later asks read only the documents
// the node table changed since, or the whole collection again when it cannot tell which.
bool collection_key_strays(const Database& db, std::string_view collection);

// Whether the JSON text `text` (valid, as stored) is an object whose last member is "_key"
// with the string `key`, written plainly (no escape) and without white space around it. Read
// from the end: outside its strings a JSON text holds no quote or backslash, so the closing
// brace, the quotes of that member and the comma or brace before it can only be structure.
// A false answer says nothing.
bool ends_with_key_member(std::string_view text, std::string_view key);

}  // namespace qv
