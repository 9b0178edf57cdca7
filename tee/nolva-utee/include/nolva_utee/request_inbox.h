// The request connections of a TA's socket, gathered side by side until
// each has delivered its frame, so that a peer that sends slowly or not at
// all holds up nobody: the others' frames are taken meanwhile, and it is
// dropped once its time limit has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "nolva_utee/run_error.h"
#include "nolva_utee/ta_socket_frame.h"
#include "nolva_utee/unix_socket.h"
#include "tee/exhaustion.h"

namespace nolva_utee {

namespace detail {

// The line on standard error for a request connection closed unserved.
void connection_dropped(const RunError& error);
// The line for a failed accept; waits briefly when descriptors or memory
// ran out, so the loop does not spin while they stay short.
void accept_failed(const tee_base::IoError& error);

}  // namespace detail

class RequestInbox {
 public:
  struct Delivered {
    UnixStream connection;
    std::vector<uint8_t> record;
  };

  // Makes `listener` non-blocking; it must outlive the inbox. Each
  // connection has `time_limit` from its accept to deliver its whole frame;
  // at most `max_pending` connections are gathered at once (later ones wait
  // in the listen queue).
  RequestInbox(UnixListener& listener, std::chrono::milliseconds time_limit, size_t max_pending);

  // Waits for the next complete frame and hands it over with its
  // connection. Meanwhile it accepts (printing "Received connection from
  // CA" after every accept, also a failed one; a connection that cannot be
  // accepted for want of descriptors is closed at once) and reads; one that
  // ends early, fails, announces a frame above MAX_REQUEST_LEN or runs out
  // of time is closed with a line on standard error.
  Delivered next();

 private:
  struct Pending {
    UnixStream connection;
    UnixStream::Deadline deadline;
    FrameAssembler frame;
  };

  void accept_waiting();
  // Reads what has arrived; true once the frame is complete.
  static tee_base::IoResult<bool> advance(Pending& pending);
  // Moves complete frames on, drops failed and late connections.
  void sweep(const std::vector<short>& readiness);

  UnixListener& listener_;
  tee_base::SpareDescriptor spare_;
  std::chrono::milliseconds time_limit_;
  size_t max_pending_;
  std::vector<Pending> pending_;
  std::deque<Delivered> delivered_;
};

}  // namespace nolva_utee
