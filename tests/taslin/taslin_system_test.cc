// taslin as a process: a session of box commands with the exact lines on
// standard output and in the trace, the stored box key checked with OpenSSL,
// and box keys that outlive the process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_sm.h"
#include "ta_params.h"
#include "ta_system_test.h"
#include "ta_test_values.h"
#include "taslin/ta.h"

namespace {

using ta_test::Bytes;
using ta_test::bytes;
using ta_test::slice;
using nolva_utee::Parameters;
using nolva_utee::TeeRequest;
using P = nolva_utee::ParamType;
using Lines = std::vector<std::string>;

using ta_test::box_params;

// gtest builds a new fixture for each test, so every test begins with fresh scratch folders and
// seen_ at 0.
class TaslinSystemTest : public ta_test::TaSystemTest {
 protected:
  TaslinSystemTest() : TaSystemTest("taslin", taslin::kTaslinUuid) {}

  // One command on session 1: its status and parameters; checks the two
  // framework lines, which are all taslin prints on standard output.
  std::pair<uint32_t, Parameters> invoke(uint32_t command, Parameters params) {
    auto answer = ta.invoke(1, command, std::move(params));
    // Taking both lines off the pipe after each command keeps the next check aligned, and lets a
    // test find stray output at its end.
    EXPECT_EQ(ta.process().lines(2),
              (Lines{"Received connection from CA", "Invoking command " + std::to_string(command) + " on session 1"}));
    return answer;
  }

  // The trace written since the last call.
  std::string new_trace() {
    const std::string all = trace();
    // substr throws when the start lies past the end, so the offset is capped in case the trace
    // has become shorter.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  size_t seen_ = 0;
};

const std::string kInvoke = "[+] TA invoke command\n";

TEST_F(TaslinSystemTest, SessionOfCommands) {
  ASSERT_NO_FATAL_FAILURE(start_with_session());
  // The same text is written twice, once at program start and once for the session; seen_ is then
  // 40.
  EXPECT_EQ(new_trace(), "[+] TA open session\n[+] TA open session\n");

  const auto [generated, key_out] = invoke(0, box_params(0, "box"));
  ASSERT_EQ(generated, 0u);
  // The file name is "x" and the box name in hex: b, o, x are 62, 6f, 78.
  const Bytes stored = stored_file("x626f78");
  ASSERT_EQ(stored.size(), 64u);
  // The file holds 32 bytes of auth, 16 of key and 16 of IV. The answer carries the first 48, so
  // the IV has to come from the file.
  EXPECT_EQ(key_out[1].buffer, slice(stored, 0, 48));
  const Bytes auth = slice(stored, 0, 32);
  const Bytes key = slice(stored, 32, 16);
  const Bytes iv = slice(stored, 48, 16);

  const auto [encrypted, cipher_out] = invoke(3, box_params(3, "box", bytes("box data")));
  EXPECT_EQ(encrypted, 0u);
  // Decrypting with OpenSSL checks the ciphertext independently of taslin's own decryption, which
  // follows.
  EXPECT_EQ(ta_test::openssl_sm4_cbc(false, key, iv, cipher_out[2].buffer), bytes("box data"));

  const auto [decrypted, plain_out] = invoke(4, box_params(4, "box", auth, cipher_out[2].buffer));
  EXPECT_EQ(decrypted, 0u);
  EXPECT_EQ(plain_out[3].buffer, bytes("box data"));

  Bytes wrong = auth;
  wrong[5] ^= 1;
  EXPECT_EQ(invoke(4, box_params(4, "box", wrong, cipher_out[2].buffer)).first, ta_test::tee_results::kAccessDenied);
  EXPECT_EQ(invoke(5, box_params(5, "box", auth)).second[2].a, 1u);
  Parameters inout = box_params(5, "box", auth);
  // The trace shows the types packed four bits each, p0 lowest: 5, 5, 2, 0 give 0x255, and
  // changing p2 from output (2) to inout (3) gives 0x355.
  inout[2].param_type = P::TEE_PARAM_TYPE_VALUE_INOUT;
  EXPECT_EQ(invoke(5, inout).first, ta_test::tee_results::kBadParameters);
  EXPECT_EQ(invoke(1, box_params(1, "box")).second[1].a, 1u);
  EXPECT_EQ(invoke(2, box_params(2, "box")).second[1].a, 0u);
  // Eight commands give eight invoke lines; an error line follows that of the command that caused
  // it: the wrong auth, the wrong type, and command 2 at the end.
  EXPECT_EQ(new_trace(), kInvoke + kInvoke + kInvoke + kInvoke + "TA Taslin: key auth 验证失败\n" + kInvoke + kInvoke +
                             "TA Taslin: cmd '5' param types 不匹配，期望 0x00000255，实际 0x00000355\n" + kInvoke +
                             kInvoke + "TA Taslin: failed to open object\n");
  EXPECT_EQ(stored_file("x626f78"), Bytes{});

  // Goes through request() because the second line printed differs from the one invoke() expects.
  const auto closed = ta.request(TeeRequest{TeeRequest::CloseSession{1}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->encode(), (Bytes{0x01, 0x00}));
  EXPECT_EQ(ta.process().lines(2), (Lines{"Received connection from CA", "Closing session with ID: 1"}));
  EXPECT_EQ(new_trace(), "[+] TA close session\n");
  EXPECT_EQ(ta.process().out().available(), "");
  EXPECT_EQ(ta.process().err().available(), "");
}

TEST_F(TaslinSystemTest, BoxKeysOutliveTheProcess) {
  ASSERT_NO_FATAL_FAILURE(start_with_session());
  const auto [generated, key_out] = invoke(0, box_params(0, "kept"));
  ASSERT_EQ(generated, 0u);
  const auto [encrypted, cipher_out] = invoke(3, box_params(3, "kept", bytes("still here")));
  ASSERT_EQ(encrypted, 0u);

  // The first process is ended by SIGKILL with its session still open, so the key must already be
  // in the storage folder, which is bound again for the new process. Session ids begin at 1 again,
  // as invoke() requires.
  ASSERT_NO_FATAL_FAILURE(start_with_session());  // ends the first process, starts a new one
  const Bytes auth = slice(key_out[1].buffer, 0, 32);
  EXPECT_EQ(invoke(5, box_params(5, "kept", auth)).second[2].a, 1u);
  const auto [decrypted, plain_out] = invoke(4, box_params(4, "kept", auth, cipher_out[2].buffer));
  EXPECT_EQ(decrypted, 0u);
  EXPECT_EQ(plain_out[3].buffer, bytes("still here"));
}

// The TA is never started before this, so the trace holds just the one start-up line.
TEST_F(TaslinSystemTest, EndsWhenNoDaemonListens) { expect_end_when_no_daemon_listens(); }

}  // namespace
