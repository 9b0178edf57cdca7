// Feeds peer bytes to the decoders a TA and the manager daemon run on them.
// A record that decodes must encode to a canonical form that decodes to the
// same record; libFuzzer's memory limit catches a decoder that makes a
// buffer from an announced length the input cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nolva_utee/wire.h"

namespace {

template <class Record>
void check_round_trip(std::span<const uint8_t> input) {
  auto decoded = Record::decode(input);
  if (!decoded) return;
  const auto encoding = decoded->encode();
  auto again = Record::decode(encoding);
  if (!again || !(*again == *decoded) || again->encode() != encoding) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_round_trip<nolva_utee::TeeRequest>(input);
  check_round_trip<nolva_utee::TARequest>(input);
  return 0;
}
