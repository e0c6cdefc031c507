// snapshot.json as a file: a 16-byte header (magic "QVSNAP\0\0", u32 format version, u32
// header check, little-endian) and then the Snapshot's JSON text. Files without the header
// hold JSON from byte 0. The header check is the CRC-32 of the header's first 12 bytes; files
// written before it hold 0 there, and readers of versions 0 to 3 never look at it. It is
// what tells a header naming a newer format from a damaged one: every writer of a version
// above 3 writes it, so a version above 3 without it is damage, not a newer quorvel. The checkpoint writes the file; the open reads it through
// read_snapshot_file and the remote open through decode_snapshot_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "persist/snapshot.h"

namespace qv {

inline constexpr std::string_view kSnapshotMagic{"QVSNAP\0\0", 8};
inline constexpr size_t kSnapshotHeaderSize = 16;
// The highest format version, in the header and in the JSON "version", that this build
// reads; writers write it.
inline constexpr uint32_t kSnapshotFormatVersion = 3;

// The version-check message for a file written by a newer build ("snapshot" format).
std::string format_version_error(uint32_t found);
// The open's refusal: kind InvalidData with format_version_error's text.
IoError snapshot_version_error(uint32_t found);

// The 16 header bytes: magic, version 3, the header check.
std::string snapshot_header();
// The whole file: header, then the compact JSON, whose last key "crc32" holds the CRC-32 of
// the text before it.
std::string encode_snapshot_file(const Snapshot& snap);

// Where the JSON starts, given the first bytes of the file (all of them, or the result of
// one read of up to 16 bytes): 16 after a header, 0 when there is none (fewer than 16
// bytes, or another magic). A header version above 3 throws snapshot_version_error when the
// header check holds, and IoError InvalidData "snapshot.json is damaged: ..." when it does
// not; below that, bytes 12-15 are not looked at.
size_t snapshot_json_offset(std::string_view first_bytes);

// The open's read: the header check, the text's "crc32" where it has one (IoError
// InvalidData naming the file), the decoding from the mapped file (JsonError on a
// text that does not decode, including an empty file), then a decoded "version" of 4 or
// more refused with snapshot_version_error. I/O failures are IoError.
Snapshot read_snapshot_file(const std::string& path);

// The remote open's read of a whole fetched copy: the same header, CRC and decoding; the
// decoded "version" is not examined. The caller wraps a JsonError as "parsing snapshot: ".
Snapshot decode_snapshot_bytes(std::string_view bytes);

}  // namespace qv
