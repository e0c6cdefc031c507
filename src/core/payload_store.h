// The documents' bytes, addressed by (offset, length). The first stored byte tells the
// form: 2 a qvbin document, 1 a payload that reads as no value, 3 JSON text behind a check,
// anything else bare JSON text. A rewrite appends; old bytes stay until a checkpoint rewrites
// the store.
//
// Two backings: memory (a database without a directory) and the file "payloads.bin" of a
// database directory, written with positional writes at its end and read through a
// read-only private map of what the file held when it was opened. A read-only open keeps the
// file untouched: what it appends (the replayed log) lives in memory past the file's end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/mapped_file.h"
#include "core/byte_arena.h"
#include "storage/file_io.h"
#include "storage/qvbin.h"

namespace qv {

struct PayloadLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A payload object kept elsewhere and only read (the block cache over a published
// "payloads.bin"). A read may block on the network; the source serialises its reads itself
// and answers none for anything it cannot supply.
class RemotePayloadSource {
 public:
  virtual ~RemotePayloadSource() = default;
  virtual std::optional<std::string> read(uint64_t offset, uint32_t length) = 0;
  // The object's length.
  virtual uint64_t size() const = 0;
  // A reader is about to read every document in no particular order: fetch ahead.
  virtual void will_read_everything() {}
};

class PayloadStore {
 public:
  static constexpr uint8_t kQvbinTag = 2;
  static constexpr uint8_t kNoValueTag = 1;
  static constexpr uint8_t kCheckedTextTag = 3;

  // The in-memory backing, empty.
  PayloadStore() = default;
  PayloadStore(PayloadStore&&) noexcept = default;
  PayloadStore& operator=(PayloadStore&& other) noexcept;
  // Hands the bytes still gathered for the file to it (a failure is ignored: the log
  // holds every change, and an open replays it).
  ~PayloadStore();
  PayloadStore(const PayloadStore&) = delete;
  PayloadStore& operator=(const PayloadStore&) = delete;

  // The file backing over an open descriptor: new payloads go at `end`; `map`, when
  // present, covers the file's first bytes. A store that is not `writable` never writes
  // the file: its appends are kept in memory at offsets from `end` on.
  static PayloadStore over_file(UniqueFd fd, uint64_t end, std::optional<MappedFile> map,
                                bool writable);

  // A copy of the bytes; none for a range outside the store. Length 0 gives empty bytes.
  std::optional<std::string> read(uint64_t offset, uint32_t length) const;
  // The bytes in place, without a copy, when the backing holds them in memory or in its
  // map; valid until the next append or remap. None otherwise (callers then read()).
  std::optional<std::string_view> view(uint64_t offset, uint32_t length) const;
  // The payload as a value: qvbin decoded, tag 1 and unparsable text give none.
  std::optional<JsonValue> read_value(uint64_t offset, uint32_t length) const;

  // Appends the bytes and returns where they lie. The file backing gathers small appends
  // and writes them in one go: the log, not this file, makes a write durable, and the bytes
  // are read from the gathered buffer until then. A failed file write is fatal: "quorvel:
  // payload disk write failed: ..." when a single append sets it off, "quorvel: payload batch write
  // failed: ..." when append_batch does.
  PayloadLocation append(std::string_view bytes);
  // Appends n bytes that fill(char* at) writes in place (exactly n of them), and returns
  // where they lie: one copy of a payload built from pieces, as put's spliced text is.
  template <class Fill>
  PayloadLocation append_with(size_t n, Fill&& fill) {
    PayloadLocation loc;
    char* at = begin_append(n, &loc);
    fill(at);
    end_append();
    return loc;
  }
  // Writes `bytes` over a payload of the in-memory backing when they fit in its `length`
  // bytes, and returns where they now lie; none (nothing written) for a file or remote backing,
  // a longer text or a range outside the store. Only for a writer that knows nobody reads the
  // old bytes again: no open transaction or batch may hold the old location to restore it.
  std::optional<PayloadLocation> overwrite(uint64_t offset, uint32_t length, std::string_view bytes);
  // The bytes of a payload of the in-memory backing, for such a writer to rewrite in place;
  // null for a file or remote backing or a range outside the store. Writers of different
  // payloads may write at once; none may append meanwhile.
  char* bytes_to_rewrite(uint64_t offset, uint32_t length);
  // Room for `bytes` more bytes of appends, for a writer that knows about how much a batch
  // will append: the in-memory backing then grows once instead of step by step. Nothing
  // for the other backings (the file's appends are gathered a bounded amount at a time).
  void reserve(size_t bytes) {
    if (!file_backed() && !remote_) memory_.reserve(bytes);
  }
  // Appends the payloads in order; returns their locations.
  std::vector<PayloadLocation> append_batch(std::span<const std::string_view> payloads);
  // While one lives, the appends are a batch's (a put_many's single puts too): a write they
  // set off fails with the batch text.
  class BatchScope {
   public:
    explicit BatchScope(PayloadStore& s) : s_(s), was_(s.in_batch_) { s.in_batch_ = true; }
    ~BatchScope() { s_.in_batch_ = was_; }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

   private:
    PayloadStore& s_;
    bool was_;
  };

  // Writes the gathered bytes to the file; a failure is fatal, with the text of a one-payload
  // or a batch write as above (by the append that set it off), and leaves the bytes gathered and the file's end where it was.
  void flush();

  bool file_backed() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Where the next payload goes.
  uint64_t end() const;
  // Bytes held by the in-memory heap.
  uint64_t size() const { return memory_.size(); }
  size_t mapped_len() const { return map_.size(); }
  // How long the file was when the store was made over it: what a snapshot or topology
  // written before the open may address. The in-memory backing has no such bound: its size.
  uint64_t opened_len() const {
    if (remote_) return remote_->size();
    return file_backed() ? opened_len_ : memory_.size();
  }
  void shrink_to_fit() { memory_.shrink_to_fit(); }

  // The names qvbin documents refer to; the open loads it, the checkpoint extends it.
  FieldTable field_table;
  // Set from the open settings: a checkpoint rewrites JSON payloads as qvbin documents.
  bool compact_codec = false;
  // The remote backing: every read goes to `source`; every append is refused with IoError
  // "database is read-only" before anything changes.
  static PayloadStore over_remote(std::shared_ptr<RemotePayloadSource> source);
  bool remote_backed() const { return remote_ != nullptr; }
  // Tells a remote backing that every document is about to be read; nothing otherwise.
  void will_read_everything() const {
    if (remote_) remote_->will_read_everything();
  }

 private:
  // The room for an append of n bytes, and the gathered-write check after it.
  char* begin_append(size_t n, PayloadLocation* loc);
  void end_append();
  void refuse_remote_append() const;
  // Gives pending_ the room of one write before its first byte.
  void reserve_pending();

  // The in-memory backing; for a read-only file store, the payloads appended since the
  // open, the first at offset file_end_.
  ByteArena memory_;
  std::shared_ptr<RemotePayloadSource> remote_;
  UniqueFd fd_;
  MappedFile map_;
  uint64_t file_end_ = 0;
  uint64_t opened_len_ = 0;
  // Writable file backing: bytes appended but not yet written, from file offset file_end_.
  std::string pending_;
  // Set while append_batch runs: a write it sets off fails with the batch's text, one that a
  // single append sets off with the one-payload text, however many payloads were gathered.
  bool in_batch_ = false;
  bool writable_ = false;
};

// The file-backed store of an existing payload file (opened for reading and writing, not
// created or truncated), mapped for `length` bytes when length > 0; a refused map leaves it
// unmapped. With `writable` false the file is opened read-only and never written.
// Throws IoError when the file cannot be opened.
PayloadStore map_file_readonly(const std::string& path, uint64_t length, bool writable = true);
// The file-backed store of a new, empty payload file: created when missing, truncated.
// Throws IoError.
PayloadStore open_rw_data_file(const std::string& path);

// A document's JSON text: qvbin documents are decoded and written out compact, tag 1 and
// an undecodable qvbin document give none, any other payload is returned as stored.
std::optional<std::string> payload_json(const PayloadStore& store, uint64_t offset,
                                        uint32_t length, bool* bare = nullptr);

// The refusal of a payload location that a file written before the open holds but that lies
// outside "payloads.bin": IoError InvalidData naming the file. Reading it would give the
// bytes of whatever was appended there since.
[[noreturn]] void throw_payload_outside_file(uint64_t offset, uint32_t length, uint64_t size);
// The check the open makes of each location a snapshot or topology file gives, before the
// replay appends anything: it must lie inside the store's bytes.
inline void check_payload_inside(const PayloadStore& store, uint64_t offset, uint32_t length) {
  uint64_t size = store.end();
  if (offset > size || size - offset < length) throw_payload_outside_file(offset, length, size);
}

// True when the payload is a qvbin document that does not decode (its checksum fails, or
// it is cut short), a checked text that fails its check, tag 1 followed by further bytes, or
// bytes that cannot be read: damage, where tag 1 alone is a stored "no value".
bool payload_is_damaged(const PayloadStore& store, uint64_t offset, uint32_t length);

// JSON text behind a check: byte 3, u32 LE CRC-32 of the text, the text. The checkpoint writes
// every document it keeps as text this way (one too long for qvbin, or holding an integer
// qvbin would widen), so that a flipped byte in it reads as damage, not as another value.
// Bare text stays readable unchecked: a put's record, which the log guards until the next
// checkpoint, and every text record of a file written before the check existed. No writer
// ever began a text record with byte 3 (a document's text begins with JSON whitespace or a
// brace), so the two never mix; a build that predates the form reads such a record as
// damage, never as a value.
inline constexpr size_t kCheckedTextHeaderSize = 5;
std::string checked_text_record(std::string_view text);
// For readers that take stored bytes apart by their form: a checked record is replaced by its
// text when its check holds; false, with `bytes` untouched, when it fails (the bytes are then
// damage, which the caller refuses as it refuses a qvbin document that fails its own check).
// So is a checked or qvbin record whose form byte was damaged into a brace: it would read as
// bare text, which the block compares of a member search take as they find it and can answer
// as an object without the members asked for. Other bytes are left as they are. Costs a byte
// compare or two for them.
inline bool unwrap_checked_text(std::string_view& bytes);
// Whether the bytes are a checked record that fails its check (or is cut short).
bool is_failing_checked_text(std::string_view bytes);

// Whether a stored text can be a document: every put stores a JSON object, so its first and
// last bytes other than JSON whitespace are the braces. Cheap enough for every read; bytes
// that a damaged location points at almost never pass.
bool looks_like_object_text(std::string_view text);

// The document's JSON text in place when it is stored as text in memory or in the map;
// none otherwise (the caller then falls back to payload_json). `bare`, when given, is set
// when the text is the record's bytes themselves, with no form byte to vouch for them.
std::optional<std::string_view> payload_json_in_place(const PayloadStore& store, uint64_t offset,
                                                      uint32_t length, bool* bare = nullptr);

// Whether bare text (see payload_json_in_place) is a document: JSON text of an object. A
// record of another form whose form byte was damaged into a brace reads as bare text, and a
// reader that hands text on unparsed (get) must not answer it: its bytes after the brace are
// a checksum or binary fields, which no JSON text holds there. A query parses the text anyway.
bool bare_text_is_document(std::string_view text);

// Appends every payload in order and returns their locations; an empty batch touches
// nothing. (The file backing gathers them into large writes.)
std::vector<PayloadLocation> write_payload_batch(PayloadStore& store,
                                                 std::span<const std::string_view> payloads);

namespace detail {
std::optional<std::string_view> verified_checked_text(std::string_view bytes);
bool tagged_record_under_brace(std::string_view bytes);
}  // namespace detail

inline bool unwrap_checked_text(std::string_view& bytes) {
  if (bytes.empty()) return true;
  if (static_cast<uint8_t>(bytes.front()) != PayloadStore::kCheckedTextTag) {
    return bytes.front() != '{' || !detail::tagged_record_under_brace(bytes);
  }
  std::optional<std::string_view> text = detail::verified_checked_text(bytes);
  if (!text) return false;
  bytes = *text;
  return true;
}

}  // namespace qv
