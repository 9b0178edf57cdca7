// The CA connections that are open at once: at most a set number, and each
// with a deadline for its TLS handshake. The server thread admits each
// accepted connection (or closes it at once when the table is full) and shuts
// down, between accepts, every connection whose handshake is overdue; a
// connection's thread marks its handshake done and gives its slot back when
// it ends. After the handshake nothing times out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace gantrel {

// The cap that the descriptor limit allows: each connection holds
// kDescriptorsPerConnection descriptors, and kReservedDescriptors stay for
// the rest of the process. At least 1.
size_t connection_cap(size_t configured, size_t descriptor_limit);

// Raises the soft limit on open descriptors to the hard one and returns the
// soft limit now in force.
size_t raise_descriptor_limit();

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionTable(size_t cap, Clock::duration handshake_limit);

  // A connection's slot; gives it back when it ends.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket();
    // The handshake has ended (either way): no deadline any more. True when
    // the deadline had passed and the connection was shut down for it.
    bool handshake_done();

   private:
    friend class ConnectionTable;
    struct State;
    Ticket(std::shared_ptr<State> table, size_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<State> table_;
    size_t id_ = 0;
  };

  // A slot for the connection on socket `fd`, whose handshake must end by
  // now + the limit; none when `cap` connections are open. `fd` must stay
  // open until handshake_done() has returned.
  std::optional<Ticket> admit(int fd);

  // Shuts down (both directions) every connection whose handshake deadline
  // has passed, so that its blocked reads end; returns the time until the
  // next deadline, or none when no handshake is under way.
  std::optional<Clock::duration> expire_overdue();

  size_t open() const;
  size_t cap() const { return cap_; }

 private:
  size_t cap_;
  Clock::duration limit_;
  std::shared_ptr<Ticket::State> state_;
};

}  // namespace gantrel
