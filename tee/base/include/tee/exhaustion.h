// What a server does when the process runs out of descriptors, memory or
// threads: it cannot serve the one connection concerned, but connections
// that end give the resources back, so it goes on after a short pause.
#pragma once

#include "tee/io_error.h"
#include "tee/unique_fd.h"

namespace tee_base {

// True when the failure is the process or the system out of descriptors:
// an accept that failed so leaves its connection in the listen queue.
bool out_of_descriptors(const IoError& error);

// Waits briefly (100 ms) when the failure is the process or the system out
// of descriptors, buffers, memory or threads, so that a flood does not spin
// a server loop; returns at once for any other failure.
void pause_if_exhausted(const IoError& error);

// One descriptor held back for a server, so that when the process is out of
// descriptors it can still take the connection at the head of its listen
// queue and close it, and the queue moves on.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Frees the descriptor for `accept_and_close`, then holds one again.
  template <class AcceptAndClose>
  void spend_on(AcceptAndClose accept_and_close) {
    fd_.reset();
    accept_and_close();
    take();
  }

 private:
  void take();
  UniqueFd fd_;
};

}  // namespace tee_base
