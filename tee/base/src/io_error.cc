/*
 * Turns error numbers and kinds into one value type that can be compared and printed. The
 * factories fill either the number or the message, never both, and to_string relies on that when
 * it picks its text. The kind is settled at construction, so callers can branch on it without
 * looking at the number.
 */
#include "tee/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tee_base {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default label, so compilers can warn when a new kind lacks a text.
  return "other error";
}

// Numbers without a case become Other, EIO for example. InvalidData, WriteZero and UnexpectedEof
// never come from here; they are set only through with_message or from_kind.
IoErrorKind kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a second label for it would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int errnum) { return IoError(kind_from_errno(errnum), errnum, {}); }

// Call this directly after the failed operation, since any library call in between may change
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(kind, 0, std::move(message));
}

IoError IoError::from_kind(IoErrorKind kind) { return IoError(kind, 0, {}); }

std::string IoError::to_string() const {
  // Zero marks "no number", so from_errno(0) skips this branch and, having no message either,
  // prints "other error". An empty message given to with_message likewise falls through to the
  // kind's description.
  if (errno_ != 0) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(errno_, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_);
  }
  if (!message_.empty()) return message_;
  return std::string(describe(kind_));
}

}  // namespace tee_base
