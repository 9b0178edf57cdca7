// IoError: the failure of a system or stream operation, shared by the TA
// framework, the packet transport and the manager daemon. It holds a kind
// from a fixed list and either the operating system's error number or a
// message text; its text is the message, or the system's description of the
// number followed by " (os error N)", or, with neither, the kind's own
// description.
#pragma once

#include <string>
#include <string_view>

#include "tee/result.h"

namespace tee_base {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's own short description ("unexpected end of file", ...).
std::string_view describe(IoErrorKind kind);

class IoError {
 public:
  // From an errno value; the kind follows from the number.
  static IoError from_errno(int errnum);
  // From the current errno.
  static IoError last_os_error();
  // A kind with a message of our own ("failed to fill whole buffer").
  static IoError with_message(IoErrorKind kind, std::string message);
  // A kind alone; its text is the kind's description.
  static IoError from_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  // The operating system's number, or 0 when the error has none.
  int raw_os_error() const { return errno_; }
  std::string to_string() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, int errnum, std::string message)
      : kind_(kind), errno_(errnum), message_(std::move(message)) {}

  IoErrorKind kind_;
  int errno_;
  std::string message_;
};

IoErrorKind kind_from_errno(int errnum);

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace tee_base
