// UUID texts for the UUIDV4 and UUIDV5 functions and for the column defaults of declared
// tables: random version 4, and name-based version 5 (SHA-1) under a namespace UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using UuidBytes = std::array<uint8_t, 16>;

// 32 hex digits, the 8-4-4-4-12 form, that form in braces, or after "urn:uuid:"; hex digits
// in either case.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// Lower-case hex in 8-4-4-4-12 groups.
std::string format_uuid(const UuidBytes& bytes);

// A random version-4 UUID from the operating system's random source.
std::string uuid_v4_text();

// The version-5 UUID of `name` under the namespace `namespace_text`; a namespace that is not
// a UUID text means the DNS namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
std::string uuid_v5_text(std::string_view namespace_text, std::string_view name);

}  // namespace qv
