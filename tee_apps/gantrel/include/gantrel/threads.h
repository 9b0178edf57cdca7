// The daemon's thread model: two joinable server threads owned by main, and
// one detached thread per accepted connection. Threads are started with
// pthread_create so that a thread that cannot be started is an error value.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tee/io_error.h"

namespace gantrel {

// Starts body on a detached thread; nobody joins it.
tee_base::IoResult<void> spawn_detached(std::function<void()> body);

// How a server thread ended: normally, or abnormally with a cause (it could
// not start a connection thread).
struct ServerThreadEnd {
  std::optional<std::string> panic;
};

// A joinable server thread.
class ServerThread {
 public:
  static tee_base::IoResult<ServerThread> start(std::function<ServerThreadEnd()> body);
  ServerThread(ServerThread&&) noexcept;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ServerThread& operator=(ServerThread&&) = delete;
  ~ServerThread();

  // Blocks until the thread has ended.
  ServerThreadEnd join();

 private:
  struct State;
  explicit ServerThread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace gantrel
