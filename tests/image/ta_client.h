// A CA's view of the two TAs: one session on one test-CA connection of its
// own (a connection relays to the TA of its latest open session, so two
// clients never share one), and each command of ormel and taslin as a call
// that fills the parameters the command expects and picks out its output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ca.h"
#include "nolva_utee/wire.h"

namespace image_test {

using test_ca::Bytes;
using test_ca::CaResult;

Bytes bytes_of(std::string_view text);

// The answer to one command: its status (0 for success) and what it wrote.
struct Invoked {
  nolva_utee::Parameters params;
  uint32_t status = 0;
};

// The answer of a command that hands back bytes (empty when it failed).
struct Output {
  uint32_t status = 0;
  Bytes bytes;
};

// The answer of a command that hands back a yes or no in a value's `a`.
struct Flag {
  uint32_t status = 0;
  bool yes = false;
};

class TaClient {
 public:
  // Connects through the vsock stand-in's socket and opens a session with
  // the TA of `uuid`. A connection or session failure is an error.
  static CaResult<std::unique_ptr<TaClient>> open(const std::string& vsock_path,
                                                  std::string_view uuid);
  TaClient(const TaClient&) = delete;
  TaClient& operator=(const TaClient&) = delete;

  uint32_t session_id() const { return session_id_; }

  // One invoke-command request; an error when the connection fails or the
  // answer is not an invoke-command answer.
  CaResult<Invoked> invoke(uint32_t command_id, const nolva_utee::Parameters& params);
  // Closes the session, then the connection with a close-notify; an error
  // also when the TA answers a failure status. Nothing may follow.
  CaResult<void> close();

 private:
  TaClient(std::unique_ptr<test_ca::Ca> ca, uint32_t session_id)
      : ca_(std::move(ca)), session_id_(session_id) {}

  std::unique_ptr<test_ca::Ca> ca_;
  uint32_t session_id_;
};

// The key-management TA: data under named keys.
class OrmelClient {
 public:
  explicit OrmelClient(TaClient& session) : session_(session) {}
  CaResult<Output> encrypt(std::string_view key_id, const Bytes& plaintext);
  CaResult<Output> decrypt(std::string_view key_id, const Bytes& ciphertext);

 private:
  TaClient& session_;
};

// The file-box TA: box keys and box data.
class TaslinClient {
 public:
  static constexpr size_t kAuthSize = 32;
  static constexpr size_t kKeySize = 16;

  explicit TaslinClient(TaClient& session) : session_(session) {}
  // bytes: the 32-byte auth value followed by the 16-byte key.
  CaResult<Output> generate(std::string_view box);
  CaResult<Flag> exists(std::string_view box);
  CaResult<Output> encrypt(std::string_view box, const Bytes& plaintext);
  CaResult<Output> decrypt(std::string_view box, const Bytes& auth, const Bytes& ciphertext);
  CaResult<Flag> verify(std::string_view box, const Bytes& auth);
  CaResult<Flag> remove(std::string_view box);

 private:
  TaClient& session_;
};

}  // namespace image_test
