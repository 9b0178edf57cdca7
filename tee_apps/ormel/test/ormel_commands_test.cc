// ormel's commands through the framework over the host TEE kernel: every
// success and failure answer with the parameters that come back, the
// standard-output and standard-error lines, the trace and the stored record.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "in_process_ta.h"
#include "openssl_sm.h"
#include "ormel/ta.h"
#include "ta_test_values.h"

namespace ormel {
namespace {

using ta_test::Bytes;
using ta_test::bytes;
using ta_test::invoking;
using ta_test::kTraceInvoke;
using ta_test::slice;
using corvi_utee::testing::Reply;
using nolva_utee::Parameter;
using nolva_utee::Parameters;
using P = nolva_utee::ParamType;
using namespace ta_test::tee_results;

// Values in every field the command must leave alone.
Parameters data_params(const Bytes& key_id, const Bytes& data, const Bytes& p2 = {}) {
  // The numbers 3 to 10 are all different, so comparing whole parameter sets catches a changed or
  // swapped field. p3 has type NONE yet carries a buffer, which must come back too.
  Parameters ps;
  ps[0] = Parameter{key_id, 3, 4, P::TEE_PARAM_TYPE_MEMREF_INPUT};
  ps[1] = Parameter{data, 5, 6, P::TEE_PARAM_TYPE_MEMREF_INPUT};
  ps[2] = Parameter{p2, 7, 8, P::TEE_PARAM_TYPE_MEMREF_OUTPUT};
  ps[3] = Parameter{bytes("p3"), 9, 10, P::TEE_PARAM_TYPE_NONE};
  return ps;
}

Parameters k1(const Bytes& data) { return data_params(bytes("k1"), data); }

// A successful command: p0 and p1 emptied, p2's buffer replaced whole.
Parameters answered(Parameters ps, const Bytes& output) {
  ps[0].buffer.clear();
  ps[1].buffer.clear();
  ps[2].buffer = output;
  return ps;
}

std::string save_line(std::string_view key_id) {
  return fmt::format("save key: key_id: {}, key_auth: [{:x}]\n", key_id, fmt::join(ta_test::openssl_sm3(bytes(key_id)), ", "));
}

const std::string kGetK1 = "get key: key_id: k1\n";
// Goes to standard error, unlike the get key line, and is expected whenever the key is absent,
// even when the command then succeeds.
const std::string kOpenFailed = "TA Ormel: get_key: failed to open object\n";

class OrmelCommands : public ::testing::Test {
 protected:
  ta_test::InProcessTa<TA> ta{std::string(kOrmelUuid), "ormel"};
};

TEST_F(OrmelCommands, FirstEncryptionMakesTheKeyLaterOnesReuseIt) {
  // p2 starts with 1000 bytes so that output written into the old buffer, rather than in place of
  // it, would leave a tail of 0xEE.
  const Parameters sent = data_params(bytes("k1"), bytes("hello"), Bytes(1000, 0xEE));
  const auto first = ta.invoke(CMD_ENCRYPT_DATA, sent);
  ASSERT_EQ(first.status, 0u);
  const Bytes record = ta_test::read_file(ta.object_path("k1"));
  ASSERT_EQ(record.size(), 64u);
  EXPECT_EQ(slice(record, 32, 32), ta_test::openssl_sm3(bytes("k1")));
  // Key and IV are taken from the saved record and the ciphertext is recomputed with OpenSSL,
  // which ties the answer to the stored key although its random value is not known beforehand.
  const Bytes key = slice(record, 0, 16);
  const Bytes iv = slice(record, 16, 16);
  const Bytes ciphertext = *ta_test::openssl_sm4_cbc(true, key, iv, bytes("hello"));
  EXPECT_EQ(first.params, answered(sent, ciphertext));
  EXPECT_EQ(first.out, invoking(0) + kGetK1 + save_line("k1"));
  EXPECT_EQ(first.err, kOpenFailed);
  EXPECT_EQ(first.trace, kTraceInvoke);
  EXPECT_EQ(first.count(corvi_utee::SYS_RANDOM), 2u);

  // One byte in p2 is less than the 16 of the ciphertext: the size sent does not limit the answer.
  // Key and IV both come from the record, so equal plaintext gives equal ciphertext, and the
  // record must stay as it was.
  const auto again = ta.invoke(CMD_ENCRYPT_DATA, data_params(bytes("k1"), bytes("hello"), Bytes(1, 0)));
  EXPECT_EQ(again.status, 0u);
  EXPECT_EQ(again.params[2].buffer, ciphertext);
  EXPECT_EQ(again.out, invoking(0) + kGetK1);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ta_test::read_file(ta.object_path("k1")), record);

  const Parameters to_decrypt = data_params(bytes("k1"), ciphertext);
  const auto back = ta.invoke(CMD_DECRYPT_DATA, to_decrypt);
  EXPECT_EQ(back.status, 0u);
  EXPECT_EQ(back.params, answered(to_decrypt, bytes("hello")));
  EXPECT_EQ(back.out, invoking(1) + kGetK1);
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(back.trace, kTraceInvoke);
}

// PKCS#7 adds 1 to 16 bytes, so the ciphertext length is the next multiple of 16 above the
// plaintext length: 15 gives 16, while 16 gets a whole block of padding and gives 32. The ids run
// from 1 byte to the longest accepted, 64, with one in multi-byte UTF-8.
TEST_F(OrmelCommands, KeyIdLengthsAndDataLengths) {
  const struct {
    std::string key_id;
    size_t plain;
    size_t cipher;
  } cases[] = {{"a", 0, 16}, {std::string(64, 'k'), 15, 16}, {"钥匙", 16, 32}, {"k", 17, 32}};
  for (const auto& c : cases) {
    const Bytes plain(c.plain, 0x5A);
    const auto encrypted = ta.invoke(CMD_ENCRYPT_DATA, data_params(bytes(c.key_id), plain));
    ASSERT_EQ(encrypted.status, 0u) << c.key_id;
    EXPECT_EQ(encrypted.params[2].buffer.size(), c.cipher) << c.key_id;
    // The four ids differ, so each encryption is the first for its id and prints a save line.
    EXPECT_EQ(encrypted.out, invoking(0) + "get key: key_id: " + c.key_id + "\n" + save_line(c.key_id));
    const auto decrypted = ta.invoke(CMD_DECRYPT_DATA, data_params(bytes(c.key_id), encrypted.params[2].buffer));
    EXPECT_EQ(decrypted.status, 0u) << c.key_id;
    EXPECT_EQ(decrypted.params[2].buffer, plain) << c.key_id;
  }
}

// Which storage calls each command makes, with which flags and sizes, and
// that the handle it opened is the one it closes.
TEST_F(OrmelCommands, StorageCallsInOrder) {
  using Calls = std::vector<std::string>;
  const Calls read_key = {"open 1 'k1' 0x1", "read h1 64 from 0", "close h1"};
  const struct {
    const char* name;
    uint32_t command;
    Bytes data;
    Calls calls;
  } steps[] = {
      {"decrypt before the key exists", CMD_DECRYPT_DATA, Bytes(16, 1), {"open 1 'k1' 0x1"}},
      {"first encryption", CMD_ENCRYPT_DATA, bytes("x"),
       {"open 1 'k1' 0x1", "create 1 'k1' 0x407 with 64 bytes", "close h1"}},
      {"second encryption", CMD_ENCRYPT_DATA, bytes("x"), read_key},
      {"decrypt", CMD_DECRYPT_DATA, Bytes(16, 1), read_key},
  };
  // The steps share one store and depend on their order: the first must find no key, the second
  // creates it, the last two read it.
  for (const auto& step : steps) {
    // The status is left unchecked, since 16 bytes of 1 are not ciphertext made with this key;
    // decryption may fail, but only after the storage calls compared here.
    const auto outcome = ta.invoke(step.command, k1(step.data));
    EXPECT_EQ(ta_test::storage_calls(outcome.calls), step.calls) << step.name;
  }
}

// What is in storage under "k1" before the command.
enum class Before { kNothing, kKey, kShortRecord, kForeignAuth };

// One failing command and what it may leave behind. params is a function of the stored record
// because a case may need the random key in it; closes counts the handles closed, so a failure
// after opening that leaks one is noticed.
struct FailureCase {
  std::string name;
  Before before;
  uint32_t command;
  std::function<Parameters(const Bytes& record)> params;
  std::vector<std::pair<uint32_t, Reply>> inject;
  uint32_t status;
  std::string out;  // after the framework's line
  std::string err;
  size_t closes;
  bool object_after;  // "k1" has an object afterwards
};

// Command numbers are written out: 0 encrypts, 1 decrypts, 2 is unknown. Cases refused for their
// types or key id expect no get key line, as the refusal comes before the lookup is announced.
// Storage errors must reach the caller with their own code.
TEST(OrmelFailures, AnswerWithParametersUnchanged) {
  const auto fixed = [](Parameters ps) { return [ps](const Bytes&) { return ps; }; };
  Parameters none;
  Parameters inout = k1(bytes("x"));
  // Changes p2's digit in the packed types from 6 to 7: 0x655 is expected, 0x755 is sent. Each
  // parameter takes four bits, with p0 lowest.
  inout[2].param_type = P::TEE_PARAM_TYPE_MEMREF_INOUT;
  // Decrypts to a last byte of 0 under the stored key: invalid padding.
  const auto bad_padding = [](const Bytes& record) {
    // A valid last padding byte is 1 to 16, so a block of zeros is refused once decrypted.
    // Producing it takes the stored key and IV, hence the record argument.
    return k1(*ta_test::openssl_sm4_cbc(true, slice(record, 0, 16), slice(record, 16, 16), Bytes(16, 0), false));
  };
  const std::string read_failed = "TA Ormel: failed to read object data\n";
  const std::vector<FailureCase> cases = {
      {"unknown command", Before::kNothing, 2, fixed(k1(bytes("x"))), {}, kNotSupported, "", "", 0, false},
      {"types none", Before::kNothing, 0, fixed(none), {}, kBadParameters,
       "TA Ormel: cmd '0' param types 不匹配，期望 0x00000655，实际 0x00000000\n", "", 0, false},
      {"p2 in/out", Before::kNothing, 1, fixed(inout), {}, kBadParameters,
       "TA Ormel: cmd '1' param types 不匹配，期望 0x00000655，实际 0x00000755\n", "", 0, false},
      {"key id not UTF-8", Before::kNothing, 0, fixed(data_params({0xC3, 0x28}, bytes("x"))), {}, kBadParameters,
       "", "", 0, false},
      {"empty key id", Before::kNothing, 0, fixed(data_params({}, bytes("x"))), {}, kBadParameters, "", "", 0, false},
      {"65-byte key id", Before::kNothing, 0, fixed(data_params(Bytes(65, 'k'), bytes("x"))), {}, kBadParameters, "",
       "", 0, false},
      {"decrypt without key", Before::kNothing, 1, fixed(k1(Bytes(16, 1))), {}, kAccessDenied, kGetK1, kOpenFailed, 0,
       false},
      {"decrypt 15 bytes", Before::kKey, 1, fixed(k1(Bytes(15, 1))), {}, kGeneric,
       kGetK1 + "TA Ormel: failed to decrypt_data: CIPHER - Decryption of block requires a full block\n", "", 1, true},
      {"decrypt bad padding", Before::kKey, 1, bad_padding, {}, kGeneric,
       kGetK1 + "TA Ormel: failed to decrypt_data: CIPHER - Input data contains invalid padding and is rejected\n", "",
       1, true},
      {"record of another key id", Before::kForeignAuth, 1, fixed(k1(Bytes(16, 1))), {}, kAccessDenied,
       kGetK1 + "TA Ormel: key auth 验证失败\n", "", 1, true},
      {"short record, encrypt", Before::kShortRecord, 0, fixed(k1(bytes("x"))), {}, kCorruptObject, kGetK1,
       read_failed, 1, true},
      {"short record, decrypt", Before::kShortRecord, 1, fixed(k1(Bytes(16, 1))), {}, kCorruptObject, kGetK1,
       read_failed, 1, true},
      {"open fails", Before::kNothing, 0, fixed(k1(bytes("x"))), {{corvi_utee::SYS_STORAGE_OPEN, kStorageNotAvailable}},
       kStorageNotAvailable, kGetK1, kOpenFailed, 0, false},
      {"read fails", Before::kKey, 1, fixed(k1(Bytes(16, 1))), {{corvi_utee::SYS_OBJECT_READ, kCorruptObject}},
       kCorruptObject, kGetK1, read_failed, 1, true},
      {"create fails", Before::kNothing, 0, fixed(k1(bytes("x"))), {{corvi_utee::SYS_STORAGE_CREATE, kNoSpace}},
       kNoSpace, kGetK1, kOpenFailed + "TA Ormel: failed to create object\n", 0, false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TA for each case, so that no injected reply or session state is left from the one
    // before.
    ta_test::InProcessTa<TA> ta(std::string(kOrmelUuid), "ormel");
    Bytes record;
    if (c.before == Before::kKey) {
      ASSERT_EQ(ta.invoke(CMD_ENCRYPT_DATA, k1(bytes("x"))).status, 0u);
      record = ta_test::read_file(ta.object_path("k1"));
    } else if (c.before == Before::kShortRecord) {
      // 40 bytes hold the key, the IV and 8 bytes of key_auth; the record must be refused as
      // short, not filled up.
      ta_test::write_file(ta.object_path("k1"), Bytes(40, 0x11));
    } else if (c.before == Before::kForeignAuth) {
      // A full 64-byte record whose key_auth belongs to k2: reading succeeds, and only verify_key
      // can refuse it.
      Bytes foreign(32, 0x22);
      const Bytes auth = ta_test::openssl_sm3(bytes("k2"));
      foreign.insert(foreign.end(), auth.begin(), auth.end());
      ta_test::write_file(ta.object_path("k1"), foreign);
    }
    // Injected after the setup above, whose own encryption would otherwise meet the failure.
    for (const auto& [number, reply] : c.inject) ta.inject(number, reply);
    const Parameters sent = c.params(record);
    const auto outcome = ta.invoke(c.command, sent);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.params, sent);
    EXPECT_EQ(outcome.out, invoking(c.command) + c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.trace, kTraceInvoke);
    // Counts this command's calls only: the setup encryption closes a handle too, yet the kKey
    // cases expect 1.
    EXPECT_EQ(outcome.count(corvi_utee::SYS_OBJECT_CLOSE), c.closes);
    EXPECT_EQ(std::filesystem::exists(ta.object_path("k1")), c.object_after);
  }
}

// An empty object, which only an interrupted save of earlier versions
// leaves, is no key: decryption is refused as for a missing key, and the
// next encryption makes the key in its place.
TEST_F(OrmelCommands, AnEmptyObjectCountsAsAbsent) {
  ta_test::write_file(ta.object_path("k1"), {});
  const auto refused = ta.invoke(CMD_DECRYPT_DATA, k1(Bytes(16, 1)));
  EXPECT_EQ(refused.status, kAccessDenied);
  EXPECT_EQ(refused.err, kOpenFailed);
  const auto encrypted = ta.invoke(CMD_ENCRYPT_DATA, k1(bytes("secret")));
  ASSERT_EQ(encrypted.status, 0u);
  // The save line shows that a new key was made, and the 64 bytes below that it replaced the empty
  // object.
  EXPECT_EQ(encrypted.out, invoking(0) + kGetK1 + save_line("k1"));
  EXPECT_EQ(ta_test::read_file(ta.object_path("k1")).size(), 64u);
  const auto decrypted = ta.invoke(CMD_DECRYPT_DATA, k1(encrypted.params[2].buffer));
  EXPECT_EQ(decrypted.status, 0u);
  EXPECT_EQ(decrypted.params[2].buffer, bytes("secret"));
}

}  // namespace
}  // namespace ormel
