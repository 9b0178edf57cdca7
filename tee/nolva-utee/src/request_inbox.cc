#include "nolva_utee/request_inbox.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "tee/console.h"

namespace nolva_utee {

namespace detail {

void connection_dropped(const RunError& error) {
  tee_base::eprintln("Request connection closed unserved: {}", error.to_string());
}

void accept_failed(const tee_base::IoError& error) {
  tee_base::eprintln("Failed to accept a request connection: {}", error.to_string());
  tee_base::pause_if_exhausted(error);
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

tee_base::IoError timed_out() {
  return tee_base::IoError::with_message(tee_base::IoErrorKind::TimedOut,
                                         "no whole request frame within the time limit");
}

}  // namespace

RequestInbox::RequestInbox(UnixListener& listener, std::chrono::milliseconds time_limit, size_t max_pending)
    : listener_(listener), time_limit_(time_limit), max_pending_(std::max<size_t>(max_pending, 1)) {
  // A failure here only means an accept may block until a peer connects.
  (void)listener_.set_nonblocking();
}

RequestInbox::Delivered RequestInbox::next() {
  for (;;) {
    if (!delivered_.empty()) {
      Delivered next = std::move(delivered_.front());
      delivered_.pop_front();
      return next;
    }
    const bool listening = pending_.size() < max_pending_;
    std::vector<pollfd> fds;
    if (listening) fds.push_back({listener_.fd(), POLLIN, 0});
    int timeout_ms = -1;
    for (const Pending& p : pending_) {
      fds.push_back({p.connection.fd(), POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - Clock::now()).count();
      const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of memory for the poll set
      continue;
    }
    std::vector<short> readiness;
    for (size_t i = listening ? 1 : 0; i < fds.size(); ++i) readiness.push_back(fds[i].revents);
    sweep(readiness);
    if (listening && (fds[0].revents & POLLIN) != 0) accept_waiting();
  }
}

void RequestInbox::accept_waiting() {
  while (pending_.size() < max_pending_) {
    auto connection = listener_.accept();
    if (!connection && connection.error().kind() == tee_base::IoErrorKind::WouldBlock) return;
    tee_base::println("Received connection from CA");
    if (!connection) {
      if (tee_base::out_of_descriptors(connection.error())) {
        // The one it cannot serve is closed, so the queue moves on.
        spare_.spend_on([&] { (void)listener_.accept(); });
      }
      detail::accept_failed(connection.error());
      return;
    }
    pending_.push_back({std::move(*connection), Clock::now() + time_limit_, FrameAssembler(MAX_REQUEST_LEN)});
  }
}

tee_base::IoResult<bool> RequestInbox::advance(Pending& pending) {
  const std::span<uint8_t> room = pending.frame.room();
  const ssize_t n = ::recv(pending.connection.fd(), room.data(), room.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  TEE_TRY(pending.frame.commit(static_cast<size_t>(n)));
  return pending.frame.complete();
}

void RequestInbox::sweep(const std::vector<short>& readiness) {
  std::vector<Pending> still;
  for (size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    // A length-0 frame is complete as soon as its length is in.
    if (i < readiness.size() && readiness[i] != 0) {
      auto done = advance(p);
      if (!done) {
        detail::connection_dropped(done.error());
        continue;
      }
      if (*done) {
        delivered_.push_back({std::move(p.connection), p.frame.take_record()});
        continue;
      }
    }
    if (Clock::now() >= p.deadline) {
      detail::connection_dropped(timed_out());
      continue;
    }
    still.push_back(std::move(p));
  }
  pending_ = std::move(still);
}

}  // namespace nolva_utee
