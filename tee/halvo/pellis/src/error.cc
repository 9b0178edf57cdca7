/*
 * Turns an error code into a fixed English phrase; the phrases are literals, so the returned view
 * stays valid for the whole run.
 */
#include "pellis/error.h"

namespace pellis::error {

std::string_view to_string(Error error) {
  switch (error) {
    case Error::InvalidMagic: return "Invalid magic number";
    case Error::InvalidVersion: return "Invalid protocol version";
    case Error::CrcMismatch: return "CRC checksum mismatch";
    case Error::UnexpectedEof: return "Unexpected end of file";
    case Error::InvalidPacket: return "Invalid packet";
    case Error::WriteZero: return "Write zero bytes";
    case Error::Interrupted: return "Operation interrupted";
    case Error::Other: return "Other error";
  }
  // Reached only by a value outside the enumerators.
  return "Other error";
}

}  // namespace pellis::error
