// tee-image-session: walks a test CA through a short session against both
// TAs of a running image and tells each request and its result in plain
// words. It ends with status 0 when every result was the expected one.
//
//   tee-image-session VSOCK_SOCKET
//
// VSOCK_SOCKET is the unix socket that stands in for gantrel's vsock port.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "nolva_utee/error.h"
#include "ormel/ta.h"
#include "ta_client.h"
#include "taslin/ta.h"
#include "tee/console.h"

namespace {

using image_test::Bytes;
using image_test::bytes_of;
using image_test::Flag;
using image_test::Output;
using image_test::TaClient;
using nolva_utee::Error;

constexpr std::string_view kKeyId = "demo-key";
constexpr std::string_view kBox = "demo-box";
constexpr std::string_view kSecret = "Meet at the north gate at noon.";
constexpr std::string_view kBoxData = "The box holds the minutes of Monday's meeting.";

// Callers test for status 0 before coming here, since 0 has no case and would be worded as a
// failure by the default. A code without a case, such as 5, comes out as "failure: TEE result code
// 0x00000005".
std::string status_text(uint32_t status) {
  using C = Error::Code;
  switch (static_cast<C>(status)) {
    case C::TEE_ERROR_GENERIC: return "failure: generic error (0xffff0000)";
    case C::TEE_ERROR_ACCESS_DENIED: return "failure: access denied (0xffff0001)";
    case C::TEE_ERROR_BAD_PARAMETERS: return "failure: bad parameters (0xffff0006)";
    case C::TEE_ERROR_ITEM_NOT_FOUND: return "failure: item not found (0xffff0008)";
    case C::TEE_ERROR_NOT_SUPPORTED: return "failure: not supported (0xffff000a)";
    default: return fmt::format("failure: TEE result code 0x{:08x}", status);
  }
}

// Two digits a byte, cut after 16 bytes to keep a result on one line: 48 bytes give 32 digits and
// "...", while exactly 16 bytes give 32 digits and no dots.
std::string hex(const Bytes& bytes) {
  constexpr size_t kShown = 16;
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) text += fmt::format("{:02x}", bytes[i]);
  return bytes.size() > kShown ? text + "..." : text;
}

std::string quoted(const Bytes& bytes) { return fmt::format("\"{}\"", std::string(bytes.begin(), bytes.end())); }

// Prints the requests and results of one walk and remembers whether every
// result was as expected.
class Narrator {
 public:
  void heading(std::string_view text) { tee_base::println("\n{}", text); }
  void request(std::string_view text) { tee_base::println("  > {}", text); }
  void result(std::string_view text) { tee_base::println("  < {}", text); }

  // A result that is not the expected one; `why` says what was expected.
  bool fail(std::string_view why) {
    // Printed through result, so a mismatch stands in the transcript as a "<" line directly under
    // the request it belongs to.
    result(fmt::format("unexpected: {}", why));
    // Nothing sets this back to true, so a single mismatch anywhere in the walk decides the exit
    // status, whatever succeeds after it.
    all_as_expected_ = false;
    // The constant false lets a caller record the mismatch and leave in one statement, as told and
    // reached do.
    return false;
  }
  // Covers only the exchange itself: true means an answer came back, which may still carry a
  // failure status that the caller has to test. It is a template because the answers hold
  // different types, and close's holds no value at all.
  template <class T>
  bool reached(const image_test::CaResult<T>& answer) {
    return answer ? true : fail("the connection failed: " + answer.error());
  }
  bool all_as_expected() const { return all_as_expected_; }

 private:
  bool all_as_expected_ = true;
};

// A null return has already been recorded as a failure, so the walks just return on it without
// another message.
std::unique_ptr<TaClient> open(Narrator& say, const std::string& vsock, std::string_view uuid) {
  say.request(fmt::format("connect over TLS and open a session with {}", uuid));
  auto client = TaClient::open(vsock, uuid);
  if (!client) {
    say.fail(client.error());
    return nullptr;
  }
  say.result(fmt::format("session {} opened", (*client)->session_id()));
  return std::move(client).value();
}

void close(Narrator& say, TaClient& client) {
  say.request("close the session");
  auto closed = client.close();
  if (say.reached(closed)) say.result("session closed");
}

// A bytes answer: printed, and true when the command succeeded.
bool told(Narrator& say, const image_test::CaResult<Output>& answer, std::string_view what) {
  if (!say.reached(answer)) return false;
  // The command was carried to the TA and refused there, which is told in the words of its status
  // rather than as a connection failure.
  if (answer->status != 0) return say.fail(status_text(answer->status));
  say.result(fmt::format("success: {}", what));
  return true;
}

// Encrypts, then decrypts what came back and compares it with the original text. The decryption
// depends on the ciphertext, so it is skipped when the encryption failed.
void walk_ormel(Narrator& say, const std::string& vsock) {
  say.heading(fmt::format("ormel, the key-management TA ({})", ormel::kOrmelUuid));
  auto session = open(say, vsock, ormel::kOrmelUuid);
  if (!session) return;
  image_test::OrmelClient ormel(*session);

  say.request(fmt::format("encrypt \"{}\" under the key named \"{}\" (made on its first use, kept in storage)",
                          kSecret, kKeyId));
  // The description passed to told is built before told can look at the answer, so each use of
  // sealed in it needs its own test. Without them a failed connection would have its missing value
  // read here.
  auto sealed = ormel.encrypt(kKeyId, bytes_of(kSecret));
  if (told(say, sealed, fmt::format("{} bytes of ciphertext {}", sealed ? sealed->bytes.size() : 0,
                                    sealed ? hex(sealed->bytes) : ""))) {
    say.request(fmt::format("decrypt those {} bytes under the key named \"{}\"", sealed->bytes.size(), kKeyId));
    auto opened = ormel.decrypt(kKeyId, sealed->bytes);
    // The order of the && matters: told returns true only for an answer that arrived with status
    // 0, and only then are its bytes read for the comparison.
    if (told(say, opened, fmt::format("the plaintext {}", opened ? quoted(opened->bytes) : "")) &&
        opened->bytes != bytes_of(kSecret)) {
      say.fail("a different plaintext");
    }
  }
  // Outside the ifs, so the session is closed even after a failed step.
  close(say, *session);
}

// Prints the answer in the wording of yes or no, then compares it with expected. If the key were
// still there after the delete, the last check would print "success: it has one" and then
// "unexpected: expected: it has none".
void told_flag(Narrator& say, const image_test::CaResult<Flag>& answer, bool expected, std::string_view yes,
               std::string_view no) {
  if (!say.reached(answer)) return;
  // Must come before the flag is looked at: a failed command also has yes false, which would pass
  // for the right answer wherever expected is false.
  if (answer->status != 0) {
    say.fail(status_text(answer->status));
    return;
  }
  say.result(fmt::format("success: {}", answer->yes ? yes : no));
  if (answer->yes != expected) say.fail(fmt::format("expected: {}", expected ? yes : no));
}

// The steps build on each other and their order counts: the key has to exist before it can
// encrypt, the auth value from generate is needed by decrypt and verify, and only after the delete
// may the box be without a key.
void walk_taslin(Narrator& say, const std::string& vsock) {
  say.heading(fmt::format("taslin, the file-box TA ({})", taslin::kTaslinUuid));
  auto session = open(say, vsock, taslin::kTaslinUuid);
  if (!session) return;
  image_test::TaslinClient taslin(*session);
  constexpr size_t kAuth = image_test::TaslinClient::kAuthSize;

  say.request(fmt::format("generate a box key for the box \"{}\"", kBox));
  auto generated = taslin.generate(kBox);
  // Stays empty when generate fails. The later steps run all the same, and each reports its own
  // result.
  Bytes auth;
  // Only the two sizes go into the text, so neither the auth value nor the key reaches the
  // console.
  if (told(say, generated, fmt::format("received the box key's {}-byte auth value and {}-byte key (not shown)", kAuth,
                                       image_test::TaslinClient::kKeySize))) {
    // 32 bytes of auth value and 16 of key make the 48. A mismatch is recorded, but the walk goes
    // on.
    if (generated->bytes.size() != kAuth + image_test::TaslinClient::kKeySize) say.fail("48 bytes");
    // The auth value is the front part of the answer. The min keeps the copy inside a short one:
    // from 48 bytes it takes the first 32, from 20 bytes it takes all 20.
    auth.assign(generated->bytes.begin(), generated->bytes.begin() + static_cast<long>(std::min(kAuth, generated->bytes.size())));
  }

  say.request(fmt::format("test whether the box \"{}\" has a key", kBox));
  told_flag(say, taslin.exists(kBox), true, "it has one", "it has none");

  say.request(fmt::format("encrypt \"{}\" with the box key of \"{}\"", kBoxData, kBox));
  auto sealed = taslin.encrypt(kBox, bytes_of(kBoxData));
  if (told(say, sealed, fmt::format("{} bytes of ciphertext {}", sealed ? sealed->bytes.size() : 0,
                                    sealed ? hex(sealed->bytes) : ""))) {
    say.request(fmt::format("decrypt those {} bytes, presenting the auth value received above", sealed->bytes.size()));
    auto opened = taslin.decrypt(kBox, auth, sealed->bytes);
    if (told(say, opened, fmt::format("the plaintext {}", opened ? quoted(opened->bytes) : "")) &&
        opened->bytes != bytes_of(kBoxData)) {
      say.fail("a different plaintext");
    }
  }

  say.request("verify the auth value received above");
  told_flag(say, taslin.verify(kBox, auth), true, "it matches", "it does not match");

  say.request(fmt::format("delete the box key of \"{}\"", kBox));
  told_flag(say, taslin.remove(kBox), true, "deleted", "not deleted");

  say.request(fmt::format("test again whether the box \"{}\" has a key", kBox));
  // The same question as before the delete, now with false expected: a success status together
  // with a no.
  told_flag(say, taslin.exists(kBox), false, "it has one", "it has none");

  close(say, *session);
}

}  // namespace

// Exit status 2 means wrong usage, 1 that some result was unexpected, 0 that all were as expected.
int main(int argc, char** argv) {
  tee_base::init_process();
  if (argc != 2) {
    std::fprintf(stderr, "usage: tee-image-session VSOCK_SOCKET\n");
    return 2;
  }
  const std::string vsock = argv[1];
  Narrator say;
  tee_base::println("The test CA reaches gantrel through the vsock stand-in at {},\n"
                    "over pellis packets and TLS 1.2 with the pre-shared key and an SM4-GCM/SM3 suite.",
                    vsock);
  // Both walks share one Narrator, and a failure in the first does not keep the second from
  // running; each opens a connection of its own.
  walk_ormel(say, vsock);
  walk_taslin(say, vsock);
  tee_base::println("\n{}", say.all_as_expected() ? "Every result was the expected one."
                                                  : "Some results were not the expected ones (marked above).");
  return say.all_as_expected() ? 0 : 1;
}
