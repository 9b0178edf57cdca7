#include "gantrel/threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "tee/console.h"

namespace gantrel {
namespace {

void* run_detached(void* arg) {
  // Taking ownership here frees the body and its captures when the thread function returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Out of a resource that connections ending will give back.
void pause_if_exhausted(const tee_base::IoError& error) {
  switch (error.raw_os_error()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      break;
    default:
      break;
  }
}

}  // namespace

void note_server_failure(std::string_view server, std::string_view step, const tee_base::IoError& error) {
  tee_base::eprintln("{} {} failed: {}", server, step, error.to_string());
  pause_if_exhausted(error);
}

void note_spawn_failure(const tee_base::IoError& error) {
  tee_base::eprintln("failed to spawn thread: {}", error.to_string());
  pause_if_exhausted(error);
}

bool out_of_descriptors(const tee_base::IoError& error) {
  return error.raw_os_error() == EMFILE || error.raw_os_error() == ENFILE;
}

void SpareDescriptor::take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SpareDescriptor::give_back() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

tee_base::IoResult<void> spawn_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_detached, owned.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number instead of setting errno. No thread runs in this case,
  // so owned still frees the body.
  if (rc != 0) return tee_base::err(tee_base::IoError::from_errno(rc));
  // The thread may already have freed the body, so the pointer is only dropped here, not used.
  owned.release();  // the thread owns it now
  return {};
}

struct ServerThread::State {
  std::function<void()> body;
  pthread_t thread{};
  bool joined = false;
};

ServerThread::ServerThread(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServerThread::ServerThread(ServerThread&&) noexcept = default;

ServerThread::~ServerThread() {
  // A server thread is always joined before main returns.
  assert(!state_ || state_->joined);
}

tee_base::IoResult<ServerThread> ServerThread::start(std::function<void()> body) {
  auto state = std::make_unique<State>();
  state->body = std::move(body);
  auto run = [](void* arg) -> void* {
    auto* s = static_cast<State*>(arg);
    s->body();
    return nullptr;
  };
  int rc = pthread_create(&state->thread, nullptr, run, state.get());
  if (rc != 0) return tee_base::err(tee_base::IoError::from_errno(rc));
  return ServerThread(std::move(state));
}

void ServerThread::join() {
  pthread_join(state_->thread, nullptr);
  state_->joined = true;
}

}  // namespace gantrel
