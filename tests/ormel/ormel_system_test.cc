// ormel as a process: a session of commands with the exact lines on each
// stream and in the trace, the stored record checked with OpenSSL, and keys
// that outlive the process.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "openssl_sm.h"
#include "ormel/ta.h"
#include "ta_params.h"
#include "ta_system_test.h"
#include "ta_test_values.h"

namespace {

using ta_test::Bytes;
using ta_test::bytes;
using nolva_utee::Parameters;
using nolva_utee::TeeRequest;
using Lines = std::vector<std::string>;

using ta_test::data_params;

// Each test starts the TA through the base fixture, sends commands on session 1 and compares the
// answers with the file the TA stored and the lines it printed. Reading output consumes it, so
// every check has to account for exactly the lines written since the last one; a line left unread
// would turn up in the next check.
class OrmelSystemTest : public ta_test::TaSystemTest {
 protected:
  OrmelSystemTest() : TaSystemTest("ormel", ormel::kOrmelUuid) {}
};

TEST_F(OrmelSystemTest, SessionOfCommands) {
  ASSERT_NO_FATAL_FAILURE(start_with_session());

  const auto [status, encrypted] = ta.invoke(1, 0, data_params("k1", bytes("hello")));
  ASSERT_EQ(status, 0u);
  // The file name is x followed by the key id in hex: k is 6b and 1 is 31, so k1 is kept in x6b31.
  const Bytes stored = stored_file("x6b31");
  // A record is a 16-byte SM4 key, a 16-byte IV and the 32-byte SM3 digest of the key id. The
  // slices below would run past the end of a shorter file, so a wrong size stops the test here.
  ASSERT_EQ(stored.size(), 64u);
  const Bytes key(stored.begin(), stored.begin() + 16);
  const Bytes iv(stored.begin() + 16, stored.begin() + 32);
  const Bytes auth(stored.begin() + 32, stored.end());
  EXPECT_EQ(auth, ta_test::openssl_sm3(bytes("k1")));
  EXPECT_EQ(ta_test::openssl_sm4_cbc(false, key, iv, encrypted[2].buffer), bytes("hello"));
  EXPECT_TRUE(encrypted[0].buffer.empty() && encrypted[1].buffer.empty());
  EXPECT_EQ(ta.process().lines(4),
            (Lines{"Received connection from CA", "Invoking command 0 on session 1", "get key: key_id: k1",
                   fmt::format("save key: key_id: k1, key_auth: [{:x}]", fmt::join(auth, ", "))}));
  // The first use of k1 finds no object and logs this; the encryption then makes and saves a key
  // instead of failing.
  EXPECT_EQ(ta.process().err().available(), "TA Ormel: get_key: failed to open object\n");

  const auto [decrypt_status, decrypted] = ta.invoke(1, 1, data_params("k1", encrypted[2].buffer));
  EXPECT_EQ(decrypt_status, 0u);
  EXPECT_EQ(decrypted[2].buffer, bytes("hello"));
  EXPECT_EQ(ta.process().lines(3),
            (Lines{"Received connection from CA", "Invoking command 1 on session 1", "get key: key_id: k1"}));

  // Default parameters have type 0 in all four places. The expected 0x655 has one hex digit per
  // parameter, lowest first: 5 for the inputs p0 and p1, 6 for the output p2, 0 for the unused p3.
  Parameters none;
  const auto [mismatch_status, unchanged] = ta.invoke(1, 1, none);
  EXPECT_EQ(mismatch_status, ta_test::tee_results::kBadParameters);
  EXPECT_EQ(unchanged, none);
  EXPECT_EQ(ta.process().lines(3),
            (Lines{"Received connection from CA", "Invoking command 1 on session 1",
                   "TA Ormel: cmd '1' param types 不匹配，期望 0x00000655，实际 0x00000000"}));

  const auto closed = ta.request(TeeRequest{TeeRequest::CloseSession{1}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->encode(), (Bytes{0x01, 0x00}));
  EXPECT_EQ(ta.process().lines(2), (Lines{"Received connection from CA", "Closing session with ID: 1"}));
  EXPECT_EQ(ta.process().err().available(), "");
  // The rejected command is traced as well, which makes three invoke lines.
  EXPECT_EQ(trace(), "[+] TA open session\n[+] TA open session\n[+] TA invoke command\n[+] TA invoke command\n"
                     "[+] TA invoke command\n[+] TA close session\n");
}

// An encryption as the bytes on the TA's socket: the request record for key
// id "k1" and data "abc", and the answer with p0 and p1 emptied and the
// 16-byte ciphertext in p2.
TEST_F(OrmelSystemTest, EncryptionOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(start_with_session());
  // After the length come 3 header bytes, p0 in 6, p1 in 7, and p2 and p3 in 4 each: 24. A buffer
  // is its length, its bytes and 3 more, the last being the parameter's type.
  const Bytes request = {24, 0, 0, 0,  // frame length
                         0x02, 0x01, 0x00, 0x02, 0x6B, 0x31, 0x00, 0x00, 0x04, 0x03, 0x61, 0x62,
                         0x63, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  const Bytes answer = ta.exchange(request);
  const Bytes stored = stored_file("x6b31");
  ASSERT_EQ(stored.size(), 64u);
  // The key and IV exist only once the request has been served, so the expected ciphertext is
  // worked out afterwards from the stored record.
  const Bytes ciphertext = *ta_test::openssl_sm4_cbc(true, Bytes(stored.begin(), stored.begin() + 16),
                                                     Bytes(stored.begin() + 16, stored.begin() + 32), bytes("abc"));
  // The length is 1 tag byte, 4 each for p0 and p1, 20 for p2 (1 + 16 + 3), 4 for p3 and a closing
  // status byte: 34.
  Bytes expected = {34, 0, 0, 0, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x10};
  expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());
  expected.insert(expected.end(), {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(answer, expected);
}

TEST_F(OrmelSystemTest, KeysOutliveTheProcess) {
  ASSERT_NO_FATAL_FAILURE(start_with_session());
  const auto [status, encrypted] = ta.invoke(1, 0, data_params("k9", bytes("persist me")));
  ASSERT_EQ(status, 0u);
  const Bytes stored = stored_file("x6b39");

  ASSERT_NO_FATAL_FAILURE(start_with_session());  // ends the first process, starts a new one
  (void)ta.process().err().available();
  // The new process numbers its sessions from 1 again.
  const auto [decrypt_status, decrypted] = ta.invoke(1, 1, data_params("k9", encrypted[2].buffer));
  EXPECT_EQ(decrypt_status, 0u);
  EXPECT_EQ(decrypted[2].buffer, bytes("persist me"));
  EXPECT_EQ(ta.process().lines(3),
            (Lines{"Received connection from CA", "Invoking command 1 on session 1", "get key: key_id: k9"}));
  // A key that was not found would have logged a get_key line here, as a first use does.
  EXPECT_EQ(ta.process().err().available(), "");
  EXPECT_EQ(stored_file("x6b39"), stored);
}

TEST_F(OrmelSystemTest, EndsWhenNoDaemonListens) { expect_end_when_no_daemon_listens(); }

}  // namespace
