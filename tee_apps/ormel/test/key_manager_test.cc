// The key store over host storage: the key_auth check, the random draws of a
// new key, a record replaced and read back, and the refusals that touch
// nothing.
#include "ormel/key_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_ta.h"
#include "openssl_sm.h"
#include "ta_test_values.h"

namespace ormel {
namespace {

using ta_test::Bytes;
using ta_test::bytes;
using corvi_utee::testing::Reply;
using Code = nolva_utee::Error::Code;

// gtest builds the fixture anew for each test, so scripted replies and recorded calls do not carry
// over.
class OrmelKeyStore : public ::testing::Test {
 protected:
  ta_test::TempStorageKernel kernel{"ormel"};
};

// A mismatch in content or length is an ordinary false, not an error: verify_key must answer ok()
// in all six cases. The 31-byte and 33-byte values agree with the right digest as far as both
// reach, so comparing only the common part would wrongly accept them.
TEST_F(OrmelKeyStore, VerifyKeyComparesWithTheDigestOfTheKeyId) {
  const Bytes auth = ta_test::openssl_sm3(bytes("k1"));
  ASSERT_EQ(auth.size(), 32u);
  Bytes last_differs = auth;
  last_differs.at(31) ^= 1;  // [31] trips a false null-dereference warning in GCC 12 at -O3
  Bytes longer = auth;
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes stored;
    bool matches;
  } cases[] = {
      {"own key_auth", auth, true},
      {"another key id's", ta_test::openssl_sm3(bytes("k2")), false},
      {"last byte differs", last_differs, false},
      {"31 bytes", Bytes(auth.begin(), auth.end() - 1), false},
      {"33 bytes", longer, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto result = verify_key(c.stored, "k1");
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(*result, c.matches) << c.name;
  }
}

TEST_F(OrmelKeyStore, GenerateKeyDrawsTheIvThenTheKey) {
  kernel.scripted().script(corvi_utee::SYS_RANDOM, Reply().with_data("I"));
  kernel.scripted().script(corvi_utee::SYS_RANDOM, Reply().with_data("K"));
  auto scripted = generate_key("k1");
  ASSERT_TRUE(scripted.ok());
  EXPECT_EQ(scripted->iv, Bytes(16, 'I'));
  EXPECT_EQ(scripted->key, Bytes(16, 'K'));
  EXPECT_EQ(scripted->key_auth, ta_test::openssl_sm3(bytes("k1")));
  EXPECT_EQ(kernel.scripted().calls().size(), 2u);  // the two draws, no storage

  // Both replies are used up, so these draws are no longer scripted. key_auth depends on the key
  // id alone and repeats; key and IV must differ between two calls for the same id.
  auto first = generate_key("k1");
  auto second = generate_key("k1");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->key_auth, second->key_auth);
  EXPECT_NE(first->key, second->key);
  EXPECT_NE(first->iv, second->iv);
}

// The "save key" line shows the key id and key_auth (hexadecimal bytes
// without leading zeros), nothing of the key or the IV.
TEST_F(OrmelKeyStore, SaveReplacesTheRecordAndGetReadsItBack) {
  const Bytes auth = ta_test::openssl_sm3(bytes("k1"));
  const std::string line =
      "save key: key_id: k1, key_auth: [f6, d4, be, 7b, ac, b, e1, 1e, e2, b7, 9b, 3f, 52, c3, 94, 6e, 6e, 2b, 65, "
      "82, 65, 17, 18, 10, 9f, 16, e6, 8, 93, 9d, 2e, cd]\n";
  // The second round, with key bytes 3 and IV bytes 4 after 1 and 2, overwrites the first round's
  // object; a save that kept the old one or appended to it would fail the file comparison. The
  // printed line is the same both times, since key_auth is.
  for (const uint8_t fill : {uint8_t{1}, uint8_t{3}}) {
    SCOPED_TRACE(fill);
    const Bytes key(16, fill);
    const Bytes iv(16, static_cast<uint8_t>(fill + 1));
    ::testing::internal::CaptureStdout();
    const auto saved = save_key(key, iv, auth, "k1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
    ASSERT_TRUE(saved.ok());
    // Layout of the object: key in bytes 0 to 15, IV in 16 to 31, key_auth in 32 to 63.
    Bytes record = key;
    record.insert(record.end(), iv.begin(), iv.end());
    record.insert(record.end(), auth.begin(), auth.end());
    EXPECT_EQ(ta_test::read_file(kernel.object_path("k1")), record);

    ::testing::internal::CaptureStdout();
    auto stored = get_key("k1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "get key: key_id: k1\n");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->key, key);
    EXPECT_EQ(stored->iv, iv);
    EXPECT_EQ(stored->key_auth, auth);
  }
}

// Each case breaks one length limit by a single byte and leaves the other arguments valid, so the
// refusal can only come from that field. The checks must run before the save key line is printed
// and before the first kernel call.
TEST_F(OrmelKeyStore, RefusalsTouchNothing) {
  const Bytes k16(16, 1), auth(32, 2);
  const std::string id65(65, 'k');
  const struct {
    const char* name;
    Bytes key, iv, auth;
    std::string key_id;
  } saves[] = {
      {"15-byte key", Bytes(15, 1), k16, auth, "k1"}, {"17-byte IV", k16, Bytes(17, 1), auth, "k1"},
      {"31-byte key_auth", k16, k16, Bytes(31, 2), "k1"}, {"empty key id", k16, k16, auth, ""},
      {"65-byte key id", k16, k16, auth, id65},
  };
  for (const auto& c : saves) {
    kernel.scripted().clear_calls();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto saved = save_key(c.key, c.iv, c.auth, c.key_id);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error(), nolva_utee::Error(Code::TEE_ERROR_BAD_PARAMETERS)) << c.name;
    EXPECT_TRUE(kernel.scripted().calls().empty()) << c.name;
  }
}

}  // namespace
}  // namespace ormel
