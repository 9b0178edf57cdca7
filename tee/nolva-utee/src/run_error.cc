/*
 * Turns whichever cause a RunError holds, an I/O, wire or channel error, into that cause's own
 * text, adding nothing.
 */
#include "nolva_utee/run_error.h"

namespace nolva_utee {

std::string RunError::to_string() const {
  if (const auto* io = std::get_if<tee_base::IoError>(&cause_)) return io->to_string();
  if (const auto* wire = std::get_if<WireError>(&cause_)) return std::string(nolva_utee::to_string(*wire));
  return std::string(channel::to_string(std::get<channel::ChannelError>(cause_)));
}

}  // namespace nolva_utee
