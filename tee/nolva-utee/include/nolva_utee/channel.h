// An unbounded multi-producer, single-consumer channel.
//
// Senders may be copied (one per producer); the receiver is unique. The
// receiver sees the channel as ended once every sender is gone and no
// message is left; a send fails once the receiver is gone. Dropping the
// receiver drops the messages still queued, so whatever they own (a reply
// sender, say) is released and its own peer sees the end too.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "tee/result.h"

namespace nolva_utee::channel {

enum class ChannelError {
  SendDisconnected,  // the receiver is gone
  RecvDisconnected,  // every sender is gone and nothing is left
};

constexpr std::string_view to_string(ChannelError error) {
  return error == ChannelError::SendDisconnected ? "sending on a disconnected channel"
                                                 : "receiving on an empty and disconnected channel";
}

namespace detail {

template <class T>
struct State {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard guard(state_->lock);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues value without blocking; fails when the receiver is gone.
  tee_base::Result<void, ChannelError> send(T value) {
    {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return tee_base::err(ChannelError::SendDisconnected);
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;  // moved from
    bool last = false;
    {
      std::lock_guard guard(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Receiver dropped(std::move(*this));  // this end goes now
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (!state_) return;  // moved from
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // dropped is destroyed here, outside the lock.
  }

  // Blocks, without time-out, until a message arrives or the channel ends.
  tee_base::Result<T, ChannelError> recv() {
    std::unique_lock guard(state_->lock);
    state_->ready.wait(guard, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return tee_base::err(ChannelError::RecvDisconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;
};

// A new channel: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nolva_utee::channel
