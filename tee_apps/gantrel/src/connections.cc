/*
 * Counts open connections against a cap and tracks handshakes under way, in one State guarded by
 * one mutex. admit() takes a slot and files a deadline under a fresh id; expire_overdue() shuts
 * down late sockets; handshake_done() removes the entry and reports whether that happened. Table
 * and tickets share ownership of the State, so a ticket may outlive the table.
 */
#include "gantrel/connections.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "gantrel/constants.h"

namespace gantrel {

size_t connection_cap(size_t configured, size_t descriptor_limit) {
  size_t room = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
  // With a limit of 1024, room is 960 and allows 320 connections; with 66, the division gives 0
  // and the result is raised to 1.
  return std::max<size_t>(1, std::min(configured, room / kDescriptorsPerConnection));
}

size_t raise_descriptor_limit() {
  rlimit limit{};
  // The 0 returned on failure makes connection_cap() fall back to one connection.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

struct ConnectionTable::Ticket::State {
  struct Handshake {
    int fd;
    Clock::time_point deadline;
    bool expired = false;
  };
  mutable std::mutex lock;
  size_t open = 0;
  size_t next_id = 0;
  std::map<size_t, Handshake> handshakes;
};

ConnectionTable::ConnectionTable(size_t cap, Clock::duration handshake_limit)
    : cap_(cap), limit_(handshake_limit), state_(std::make_shared<Ticket::State>()) {}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(int fd) {
  std::lock_guard guard(state_->lock);
  if (state_->open >= cap_) return std::nullopt;
  ++state_->open;
  size_t id = state_->next_id++;
  state_->handshakes.emplace(id, Ticket::State::Handshake{fd, Clock::now() + limit_});
  return Ticket(state_, id);
}

std::optional<ConnectionTable::Clock::duration> ConnectionTable::expire_overdue() {
  std::lock_guard guard(state_->lock);
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto& [id, handshake] : state_->handshakes) {
    if (handshake.expired) continue;
    if (handshake.deadline <= now) {
      // Under the lock, so the descriptor is still the connection's own.
      ::shutdown(handshake.fd, SHUT_RDWR);
      // The entry stays in the map so that handshake_done() can still report the expiry; the flag
      // keeps later passes from shutting it down again.
      handshake.expired = true;
    } else if (!next || handshake.deadline < *next) {
      next = handshake.deadline;
    }
  }
  if (!next) return std::nullopt;
  return *next - now;
}

size_t ConnectionTable::open() const {
  std::lock_guard guard(state_->lock);
  return state_->open;
}

bool ConnectionTable::Ticket::handshake_done() {
  if (!table_) return false;
  std::lock_guard guard(table_->lock);
  auto found = table_->handshakes.find(id_);
  if (found == table_->handshakes.end()) return false;
  bool expired = found->second.expired;
  table_->handshakes.erase(found);
  return expired;
}

ConnectionTable::Ticket::~Ticket() {
  // A moved-from ticket has a null table_ and holds no slot.
  if (!table_) return;
  std::lock_guard guard(table_->lock);
  // Does nothing if handshake_done() already removed the entry.
  table_->handshakes.erase(id_);
  --table_->open;
}

}  // namespace gantrel
