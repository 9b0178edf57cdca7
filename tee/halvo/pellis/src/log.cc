/*
 * Keeps the process-wide sink in one atomic pointer.
 */
#include "pellis/log.h"

namespace pellis::log {
namespace {

std::atomic<Sink*> installed_sink{nullptr};

}  // namespace

std::string_view name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
  }
  return "warn";
}

// Release pairs with the acquire in current_sink: a thread that sees the pointer also sees the
// sink fully built.
void set_sink(Sink* sink) { installed_sink.store(sink, std::memory_order_release); }

Sink* current_sink() { return installed_sink.load(std::memory_order_acquire); }

}  // namespace pellis::log
