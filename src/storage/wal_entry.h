// WalEntry: one logged change, the payload of one frame of the write-ahead log. The core
// builds entries on its write paths and applies them again at replay; the log writer and
// reader (wal.h, wal_reader.h) carry them. JSON values inside an entry (documents, metadata,
// filters, schemas, steps) travel as JSON text in string fields, never as nested JSON.
//
// Two encodings, chosen per log: the binary form (an opcode byte, then the fields) and the
// JSON form (a compact object tagged by "op"). Both carry the same fields in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_reader.h"

namespace qv {

// The opcodes and tags are fixed numbers and words of the format. Each kind lists its fields
// once, in format order, through each_field; both encodings walk that list.
struct WalEntry {
  struct Put {
    static constexpr uint8_t kOpcode = 0;
    static constexpr std::string_view kTag = "put", kName = "Put";
    std::string slug;
    std::string payload;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("slug", s.slug);
      f("payload", s.payload);
    }
    friend bool operator==(const Put&, const Put&) = default;
  };
  struct Remove {
    static constexpr uint8_t kOpcode = 1;
    static constexpr std::string_view kTag = "remove", kName = "Remove";
    std::string slug;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("slug", s.slug);
    }
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Link {
    static constexpr uint8_t kOpcode = 2;
    static constexpr std::string_view kTag = "link", kName = "Link";
    std::string from;
    std::string to;
    std::string edge_type;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("from", s.from);
      f("to", s.to);
      f("edge_type", s.edge_type);
    }
    friend bool operator==(const Link&, const Link&) = default;
  };
  struct LinkMeta {
    static constexpr uint8_t kOpcode = 3;
    static constexpr std::string_view kTag = "link_meta", kName = "LinkMeta";
    std::string from;
    std::string to;
    std::string edge_type;
    std::string meta;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("from", s.from);
      f("to", s.to);
      f("edge_type", s.edge_type);
      f("meta", s.meta);
    }
    friend bool operator==(const LinkMeta&, const LinkMeta&) = default;
  };
  struct Unlink {
    static constexpr uint8_t kOpcode = 4;
    static constexpr std::string_view kTag = "unlink", kName = "Unlink";
    std::string from;
    std::string to;
    std::string edge_type;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("from", s.from);
      f("to", s.to);
      f("edge_type", s.edge_type);
    }
    friend bool operator==(const Unlink&, const Unlink&) = default;
  };
  struct UnlinkWhere {
    static constexpr uint8_t kOpcode = 14;
    static constexpr std::string_view kTag = "unlink_where", kName = "UnlinkWhere";
    std::string from;
    std::string to;
    std::string edge_type;
    std::string props;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("from", s.from);
      f("to", s.to);
      f("edge_type", s.edge_type);
      f("props", s.props);
    }
    friend bool operator==(const UnlinkWhere&, const UnlinkWhere&) = default;
  };
  struct UpdateEdge {
    static constexpr uint8_t kOpcode = 15;
    static constexpr std::string_view kTag = "update_edge", kName = "UpdateEdge";
    std::string from;
    std::string to;
    std::string edge_type;
    std::string props;
    std::string sets;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("from", s.from);
      f("to", s.to);
      f("edge_type", s.edge_type);
      f("props", s.props);
      f("sets", s.sets);
    }
    friend bool operator==(const UpdateEdge&, const UpdateEdge&) = default;
  };
  struct CreateTable {
    static constexpr uint8_t kOpcode = 5;
    static constexpr std::string_view kTag = "create_table", kName = "CreateTable";
    std::string collection;
    std::string schema_json;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("collection", s.collection);
      f("schema_json", s.schema_json);
    }
    friend bool operator==(const CreateTable&, const CreateTable&) = default;
  };
  struct PutVector {
    static constexpr uint8_t kOpcode = 6;
    static constexpr std::string_view kTag = "put_vector", kName = "PutVector";
    std::string slug;
    std::string field;
    std::vector<float> data;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("slug", s.slug);
      f("field", s.field);
      f("data", s.data);
    }
    friend bool operator==(const PutVector&, const PutVector&) = default;
  };
  struct CreateIndex {
    static constexpr uint8_t kOpcode = 7;
    static constexpr std::string_view kTag = "create_index", kName = "CreateIndex";
    std::string collection;
    std::string method;
    std::vector<std::string> fields;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("collection", s.collection);
      f("method", s.method);
      f("fields", s.fields);
    }
    friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
  };
  struct DropTable {
    static constexpr uint8_t kOpcode = 8;
    static constexpr std::string_view kTag = "drop_table", kName = "DropTable";
    std::string collection;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("collection", s.collection);
    }
    friend bool operator==(const DropTable&, const DropTable&) = default;
  };
  struct DropIndex {
    static constexpr uint8_t kOpcode = 9;
    static constexpr std::string_view kTag = "drop_index", kName = "DropIndex";
    std::string collection;
    std::string method;
    std::string field;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("collection", s.collection);
      f("method", s.method);
      f("field", s.field);
    }
    friend bool operator==(const DropIndex&, const DropIndex&) = default;
  };
  struct AlterTable {
    static constexpr uint8_t kOpcode = 10;
    static constexpr std::string_view kTag = "alter_table", kName = "AlterTable";
    std::string collection;
    std::string op_json;  // the AlterTableOp as its JSON text
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("collection", s.collection);
      f("op_json", s.op_json);
    }
    friend bool operator==(const AlterTable&, const AlterTable&) = default;
  };
  struct Update {
    static constexpr uint8_t kOpcode = 13;
    static constexpr std::string_view kTag = "update", kName = "Update";
    std::string steps_json;
    std::string updates_json;
    int64_t now_ms = 0;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("steps_json", s.steps_json);
      f("updates_json", s.updates_json);
      f("now_ms", s.now_ms);
    }
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct TxnBegin {
    static constexpr uint8_t kOpcode = 11;
    static constexpr std::string_view kTag = "txn_begin", kName = "TxnBegin";
    template <class S, class F>
    static void each_field(S&, F&&) {}
    friend bool operator==(const TxnBegin&, const TxnBegin&) = default;
  };
  struct TxnEnd {
    static constexpr uint8_t kOpcode = 12;
    static constexpr std::string_view kTag = "txn_end", kName = "TxnEnd";
    template <class S, class F>
    static void each_field(S&, F&&) {}
    friend bool operator==(const TxnEnd&, const TxnEnd&) = default;
  };
  // The clock (ms since the epoch) of the document writes that follow it: a write logs one
  // when its clock moved since the last one the log holds, so that replay stamps
  // "_created_unix" and "_updated_unix" as the write did. Readers that do not know it skip
  // it; a log without one replays with the replaying clock, as such logs always did.
  struct Clock {
    static constexpr uint8_t kOpcode = 16;
    static constexpr std::string_view kTag = "clock", kName = "Clock";
    int64_t now_ms = 0;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("now_ms", s.now_ms);
    }
    friend bool operator==(const Clock&, const Clock&) = default;
  };
  // CREATE MATERIALIZED VIEW's definition, logged before the view is registered and filled:
  // replay registers it again (its documents replay from their own entries). A build that
  // does not know the kind skips it, as every unknown kind.
  struct CreateView {
    static constexpr uint8_t kOpcode = 17;
    static constexpr std::string_view kTag = "create_view", kName = "CreateView";
    std::string name;
    std::string query_text;
    std::string match_head;
    int64_t autoindex = 0;  // 1 when the view was created with AUTOINDEX
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("name", s.name);
      f("query_text", s.query_text);
      f("match_head", s.match_head);
      f("autoindex", s.autoindex);
    }
    friend bool operator==(const CreateView&, const CreateView&) = default;
  };
  // The first frame of the log a checkpoint starts, naming that log; the snapshot of the
  // same checkpoint records the name, so that an open tells a log that holds no write since
  // the checkpoint from one that is gone or not this checkpoint's. It changes nothing at
  // replay; a build that does not know the kind skips it, as every unknown kind.
  struct LogStart {
    static constexpr uint8_t kOpcode = 18;
    static constexpr std::string_view kTag = "log_start", kName = "LogStart";
    std::string token;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("token", s.token);
    }
    friend bool operator==(const LogStart&, const LogStart&) = default;
  };
  // A field's vector of one document dropped while the document stays: the value that made
  // it was replaced by one that is no vector, or cleared. A build that does not know the kind
  // skips it and keeps the vector.
  struct RemoveVector {
    static constexpr uint8_t kOpcode = 19;
    static constexpr std::string_view kTag = "remove_vector", kName = "RemoveVector";
    std::string slug;
    std::string field;
    template <class S, class F>
    static void each_field(S& s, F&& f) {
      f("slug", s.slug);
      f("field", s.field);
    }
    friend bool operator==(const RemoveVector&, const RemoveVector&) = default;
  };
  // What this version does not know: no writer makes it; replay skips it.
  struct Unknown {
    static constexpr uint8_t kOpcode = 255;
    static constexpr std::string_view kTag = "unknown", kName = "Unknown";
    template <class S, class F>
    static void each_field(S&, F&&) {}
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Kind = std::variant<Put, Remove, Link, LinkMeta, Unlink, UnlinkWhere, UpdateEdge,
                            CreateTable, PutVector, CreateIndex, DropTable, DropIndex, AlterTable,
                            Update, TxnBegin, TxnEnd, Clock, CreateView, LogStart, RemoveVector,
                            Unknown>;
  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }

  // The frame payload in the binary (true) or JSON (false) form. The binary form carries
  // any float bit for bit; the JSON form has no number for NaN or an infinity and refuses a
  // vector holding one (IoError InvalidData). Nothing else fails.
  std::string encode(bool binary) const;
  // A frame payload back into an entry; IoError InvalidData on any refusal ("bad binary WAL
  // frame" for the binary form, the JSON reader's message for the JSON form).
  static WalEntry decode(std::span<const uint8_t> payload, bool binary);
  static WalEntry decode(std::string_view payload, bool binary);
  // One entry in the JSON form at the reader's cursor; refusals are JsonError. What follows
  // the entry is left to the caller.
  static WalEntry from_json(JsonReader& r);

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// The readers of the binary form's fields. Each reads at `pos`, moves it past what it read,
// and yields nothing when the bytes do not hold a value (cut short, text not UTF-8).
std::optional<std::string> read_wal_string(std::span<const uint8_t> payload, size_t& pos);
std::optional<std::vector<float>> read_wal_f32_array(std::span<const uint8_t> payload, size_t& pos);
std::optional<std::vector<std::string>> read_wal_string_list(std::span<const uint8_t> payload,
                                                             size_t& pos);
std::optional<uint64_t> read_wal_u64(std::span<const uint8_t> payload, size_t& pos);

// The (slug, payload) fields of a binary Put frame's payload, borrowed from its bytes: the
// replay hands them on without copying. None for a payload of any other kind; IoError
// InvalidData "bad binary WAL frame" for a Put whose fields do not decode, as decode says.
std::optional<std::array<std::string_view, 2>> borrow_binary_put(std::span<const uint8_t> payload);

}  // namespace qv
