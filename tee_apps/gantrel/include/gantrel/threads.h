// The daemon's thread model: two joinable server threads owned by main, and
// one detached thread per accepted connection. Threads are started with
// pthread_create so that a thread that cannot be started is an error value.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tee/io_error.h"

namespace gantrel {

// Starts body on a detached thread; nobody joins it.
tee_base::IoResult<void> spawn_detached(std::function<void()> body);

// A server that could not serve one connection goes on: these write the
// failure to standard error and, when the process is out of descriptors,
// memory or threads, wait briefly so that a flood does not spin the server.
// "{server} {step} failed: {error}"
void note_server_failure(std::string_view server, std::string_view step, const tee_base::IoError& error);
// "failed to spawn thread: {error}"
void note_spawn_failure(const tee_base::IoError& error);

// True when an accept failed because the process or the system is out of
// descriptors: the connection then still waits in the listen queue.
bool out_of_descriptors(const tee_base::IoError& error);

// One descriptor held back for a server, so that when the process is out of
// descriptors it can still take the connection at the head of its listen
// queue and close it, and the queue moves on.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  ~SpareDescriptor() { give_back(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Frees the descriptor for `accept_and_close`, then holds one again.
  template <class AcceptAndClose>
  void spend_on(AcceptAndClose accept_and_close) {
    give_back();
    accept_and_close();
    take();
  }

 private:
  void take();
  void give_back();
  int fd_ = -1;
};

// A joinable server thread.
class ServerThread {
 public:
  static tee_base::IoResult<ServerThread> start(std::function<void()> body);
  ServerThread(ServerThread&&) noexcept;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ServerThread& operator=(ServerThread&&) = delete;
  ~ServerThread();

  // Blocks until the thread has ended.
  void join();

 private:
  struct State;
  explicit ServerThread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace gantrel
