/*
 * Builds the kinds and texts the engine's exceptions carry. An errno value gets both in
 * from_errno; fatal_os reuses that text but throws a FatalError, so the number survives only
 * inside its message. JSON errors fix their position text at construction.
 */
#include "common/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qv {

IoError::IoError(IoErrorKind kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind) {}

IoError::IoError(IoErrorKind kind, int os_code, std::string text)
    : std::runtime_error(std::move(text)), kind_(kind), os_code_(os_code) {}

IoError IoError::from_errno(int err) {
  return IoError(io_kind_from_errno(err), err,
                 fmt::format("{} (os error {})", std::strerror(err), err));
}

IoErrorKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // EAGAIN has this same value on Linux, where a second case label for it would not compile.
    case EWOULDBLOCK:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

namespace {
std::string json_error_text(const std::string& message, uint64_t line, uint64_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}
}  // namespace

// The base is initialized before the members, so the text is formatted from message before
// message_ takes its contents.
JsonError::JsonError(std::string message, uint64_t line, uint64_t column)
    : std::runtime_error(json_error_text(message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

void fatal(std::string message) { throw FatalError(std::move(message)); }

void fatal_os(std::string_view what, int err) {
  // The temporary IoError lives until the full expression ends, keeping what() valid while format
  // copies it.
  throw FatalError(fmt::format("quorvel: {}: {}", what, IoError::from_errno(err).what()));
}

}  // namespace qv
