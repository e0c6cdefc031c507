// SeaHash, 64-bit, with its standard seeds: node ids are the SeaHash of a document's slug, and
// collections and edge types are keyed by the SeaHash of their names. These values are stored
// in files, so they must never change.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

uint64_t seahash(std::span<const uint8_t> bytes);
uint64_t seahash(std::string_view bytes);

}  // namespace qv
