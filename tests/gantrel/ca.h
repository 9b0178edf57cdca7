// The test CA: connects to gantrel's vsock port through the vsock stand-in (a
// unix socket), speaks pellis (512-byte packets, no acknowledgements), TLS
// with the SM suites and the pre-shared key, and the request framing. Raw
// access (any header bytes, any announced length, close-notify, abrupt
// close) serves the negative tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nolva_utee/wire.h"
#include "tls_client.h"

namespace test_ca {

using Bytes = std::vector<uint8_t>;

template <class T>
using CaResult = tee_base::Result<T, std::string>;

class Ca {
 public:
  // Connects to the unix socket that stands in for the vsock port and runs
  // the TLS handshake.
  static CaResult<std::unique_ptr<Ca>> connect(const std::string& vsock_path,
                                               const TlsOptions& options = {});
  ~Ca();
  Ca(const Ca&) = delete;
  Ca& operator=(const Ca&) = delete;

  int ciphersuite() const { return tls_->ciphersuite(); }

  // One request: the 16-byte header (bytes 0 to 7 from `head`, then the
  // payload's length), the payload in pieces of 512 bytes each awaiting its
  // acknowledgement, then the 4-byte reply length and the reply.
  CaResult<Bytes> request(std::span<const uint8_t> payload, std::array<uint8_t, 8> head = {});
  // Encodes and sends a TeeRequest; decodes the answer.
  CaResult<nolva_utee::TeeResponse> call(const nolva_utee::TeeRequest& request);

  // Raw access.
  // A header announcing `length` (nothing else is sent).
  CaResult<void> send_header(uint64_t length, std::array<uint8_t, 8> head = {});
  // One TLS write (an empty one sends an empty application-data record).
  CaResult<void> send(std::span<const uint8_t> bytes);
  // A TLS warning alert (100: no_renegotiation).
  CaResult<void> warning_alert(uint8_t description);
  CaResult<Bytes> receive(size_t count);
  // Reads four bytes and checks they are the acknowledgement.
  CaResult<void> expect_ack();
  CaResult<void> close_notify();
  // True when the next read meets gantrel's close-notify or the stream's end.
  bool closed_by_peer();
  // Shuts the stream down without a close-notify.
  void abort();

 private:
  struct Transport;
  Ca() = default;

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<TlsClient> tls_;
};

}  // namespace test_ca
