// A small logging facade for the packet transport and the secure channel:
// every record has a target (the module, "pellis::transport") and a level.
// The installed sink is asked whether it wants a record before anything is
// formatted; with no sink installed every record is discarded unformatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pellis::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn };

// "trace", "debug", "info", "warn".
std::string_view name(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of that level and target would be kept. Called first,
  // on any thread, so it must be cheap and thread-safe.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Takes one formatted record; called on any thread.
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs sink for the whole process (nullptr: discard everything). The
// sink must outlive its installation and must not be removed while another
// thread may still be logging through it.
void set_sink(Sink* sink);
Sink* current_sink();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Sink* sink = current_sink();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pellis::log
