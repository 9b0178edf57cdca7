// A log sink that keeps every record, installed for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pellis/log.h"

namespace pellis::test {

// Owns its strings and compares field by field, so a test can check a whole record with one
// equality.
struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

// The constructor hands this object's address to log::set_sink and the destructor sets null.
// Copying is deleted because a copy's destructor would clear the sink while the original was still
// in use.
class CaptureSink final : public log::Sink {
 public:
  explicit CaptureSink(log::Level min_level = log::Level::Trace) : min_level_(min_level) { log::set_sink(this); }
  ~CaptureSink() override { log::set_sink(nullptr); }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  bool enabled(log::Level level, std::string_view) const override { return level >= min_level_; }
  // Copies both views into strings, since the caller's text may not outlive the call.
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back({level, std::string(target), std::string(message)});
  }

  // Returns a copy taken under the lock, so the caller can walk it while other threads log.
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  // The messages whose text starts with prefix.
  std::vector<std::string> messages_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    }
    return out;
  }

 private:
  log::Level min_level_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<LogRecord> records_;
};

}  // namespace pellis::test
