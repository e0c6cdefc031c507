// The engine's error types. Every fallible engine operation throws one of these;
// the Python binding's call frame is the one place that turns them into Python exceptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// Kinds of I/O failure, named after the categories callers distinguish.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

// A file or data failure. Made either with a message of our own, or from an
// operating-system error number, whose text is "<description> (os error N)".
class IoError : public std::runtime_error {
 public:
  IoError(IoErrorKind kind, std::string message);
  static IoError from_errno(int err);

  IoErrorKind kind() const { return kind_; }
  // The operating-system error number, or 0 for an error made with a message.
  int os_code() const { return os_code_; }

 private:
  IoError(IoErrorKind kind, int os_code, std::string text);
  IoErrorKind kind_;
  int os_code_ = 0;
};

IoErrorKind io_kind_from_errno(int err);

// Bytes of a data file that break the file's own rules (a record past its end, a checksum that
// fails, an index that leads to another record): the file is damaged. Callers that may pass
// over a refused write (the log's replay) must not pass over this one: the state would then
// be one the log never held.
class DamagedFileError : public IoError {
 public:
  explicit DamagedFileError(std::string message)
      : IoError(IoErrorKind::InvalidData, std::move(message)) {}
};

// A failure of the JSON reader, or of a record decoder built on it. Its text is
// "{message} at line {line} column {column}", or the message alone when line is 0
// (errors that carry no position, such as a refusal of a whole document).
class JsonError : public std::runtime_error {
 public:
  JsonError(std::string message, uint64_t line, uint64_t column);
  explicit JsonError(std::string message) : JsonError(std::move(message), 0, 0) {}

  const std::string& message() const { return message_; }
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }

 private:
  std::string message_;
  uint64_t line_;
  uint64_t column_;
};

// A failure the engine cannot continue from (a failed log write or sync, a record
// outside its mapped file). Its message starts with "quorvel: ". It stops the
// operation; the binding raises it as its panic exception.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] void fatal(std::string message);
// "quorvel: {what}: {system description of err}".
[[noreturn]] void fatal_os(std::string_view what, int err);

}  // namespace qv
