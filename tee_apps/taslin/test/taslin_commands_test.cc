// taslin's commands through the framework over the host TEE kernel: every
// success and failure answer with the parameters that come back, the trace
// lines and the stored box-key object.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "in_process_ta.h"
#include "openssl_sm.h"
#include "ta_params.h"
#include "ta_test_values.h"
#include "taslin/ta.h"

namespace taslin {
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

// Neither 0 nor 1, the values the commands write, so a stray write to a or b shows up when whole
// Parameters are compared.
constexpr uint32_t kUntouched = 77;  // in every a and b a command leaves alone

// The parameters of a command with its own types; p1 to p3 carry the buffers given.
Parameters box_params(uint32_t command, const Bytes& name, const Bytes& p1 = {}, const Bytes& p2 = {},
                      const Bytes& p3 = {}) {
  // An id without a row in the table borrows the types of command 0 instead of reading past the
  // end.
  const auto& t = ta_test::kBoxParamTypes[command < 6 ? command : 0];
  Parameters ps;
  ps[0] = Parameter{name, kUntouched, kUntouched, t[0]};
  ps[1] = Parameter{p1, kUntouched, kUntouched, t[1]};
  ps[2] = Parameter{p2, kUntouched, kUntouched, t[2]};
  ps[3] = Parameter{p3, kUntouched, kUntouched, t[3]};
  return ps;
}

// Works on a copy, so the parameters that were sent stay available for comparison. Only the
// buffers are cleared; a, b and the types keep their values.
Parameters emptied(Parameters ps, std::initializer_list<size_t> slots) {
  for (size_t slot : slots) ps[slot].buffer.clear();
  return ps;
}

// Not only for failed opens: the cases below expect this same line after a failed creation, a
// failed read and an object that is too short.
const std::string kOpenFailed = "TA Taslin: failed to open object\n";
const Bytes kB1 = bytes("b1");

// The TA lives as long as one test, and stored objects carry over from one invoke to the next
// within it. The multi-step tests depend on that.
class TaslinCommands : public ::testing::Test {
 protected:
  // Generates b1's box key; returns key_auth and key as the caller gets them.
  Bytes generate() {
    // EXPECT is used because ASSERT needs a function returning void. After a failure the caller
    // carries on with whatever buffer came back; on success it holds 48 bytes, key_auth in the
    // first 32 and the key in the last 16.
    const auto outcome = ta.invoke(CMD_GENERATE_BOX_KEY, box_params(CMD_GENERATE_BOX_KEY, kB1));
    EXPECT_EQ(outcome.status, 0u);
    return outcome.params[1].buffer;
  }

  ta_test::InProcessTa<TA> ta{std::string(kTaslinUuid), "taslin"};
};

TEST_F(TaslinCommands, BoxLifecycle) {
  // The 100 stale bytes in the output slot check that the answer replaces the buffer and does not
  // append to it or overwrite just its start.
  const Parameters sent = box_params(CMD_GENERATE_BOX_KEY, kB1, Bytes(100, 0xEE));
  const auto generated = ta.invoke(CMD_GENERATE_BOX_KEY, sent);
  ASSERT_EQ(generated.status, 0u);
  // Read from the object's file, so that the expected values come from storage and not from the
  // answer being tested. The 64 bytes are key_auth (0 to 31), key (32 to 47) and IV (48 to 63).
  const Bytes record = ta_test::read_file(ta.object_path("b1"));
  ASSERT_EQ(record.size(), 64u);
  const Bytes auth = slice(record, 0, 32);
  const Bytes key = slice(record, 32, 16);
  const Bytes iv = slice(record, 48, 16);
  Parameters expected = emptied(sent, {0});
  // The caller gets the first 48 bytes of the record; the IV in the last 16 must not appear.
  expected[1].buffer = slice(record, 0, 48);
  EXPECT_EQ(generated.params, expected);
  EXPECT_EQ(generated.out, invoking(0));
  EXPECT_EQ(generated.err, "");
  EXPECT_EQ(generated.trace, kTraceInvoke);
  // The box key comes from the TA's own generator, not the kernel's.
  EXPECT_EQ(generated.count(corvi_utee::SYS_RANDOM), 0u);

  // The steps share the box generated above and run in order, so the deletion has to stay next to
  // last. Each answer function turns the parameters sent into those expected back, which also
  // checks every field the command should leave alone.
  const struct Step {
    const char* name;
    uint32_t command;
    Parameters sent;
    std::function<Parameters(Parameters)> answer;
    std::string trace;  // after the invoke line
  } steps[] = {
      {"exists", CMD_BOX_KEY_EXISTS, box_params(2, kB1),
       [](Parameters ps) { ps = emptied(ps, {0}); ps[1].a = 1; return ps; }, ""},
      {"encrypt", CMD_ENCRYPT_BOX_DATA, box_params(3, kB1, bytes("hello"), Bytes(3, 1)),
       [&](Parameters ps) {
         ps = emptied(ps, {0, 1});
         // The expected ciphertext comes from OpenSSL with the stored key and IV, a second
         // implementation to compare with. An exact comparison works because the box uses the same
         // IV for each encryption.
         ps[2].buffer = *ta_test::openssl_sm4_cbc(true, key, iv, bytes("hello"));
         return ps;
       },
       ""},
      {"encrypt nothing", CMD_ENCRYPT_BOX_DATA, box_params(3, kB1),
       [&](Parameters ps) {
         ps = emptied(ps, {0, 1});
         // Empty input gets no special answer: it must go through the cipher and give the same
         // bytes as OpenSSL does for an empty plaintext.
         ps[2].buffer = *ta_test::openssl_sm4_cbc(true, key, iv, {});
         return ps;
       },
       ""},
      {"decrypt", CMD_DECRYPT_BOX_DATA,
       box_params(4, kB1, auth, *ta_test::openssl_sm4_cbc(true, key, iv, bytes("hello")), Bytes(500, 2)),
       [](Parameters ps) { ps = emptied(ps, {0, 1, 2}); ps[3].buffer = bytes("hello"); return ps; }, ""},
      {"verify", CMD_VERIFY_BOX_KEY, box_params(5, kB1, auth, Bytes(4, 3)),
       [](Parameters ps) { ps = emptied(ps, {0, 1, 2}); ps[2].a = 1; return ps; }, ""},
      {"verify another value", CMD_VERIFY_BOX_KEY, box_params(5, kB1, Bytes(32, 0)),
       [](Parameters ps) { ps = emptied(ps, {0, 1, 2}); ps[2].a = 0; return ps; }, ""},
      {"delete", CMD_DELETE_BOX_KEY, box_params(1, kB1),
       [](Parameters ps) { ps = emptied(ps, {0}); ps[1].a = 1; return ps; }, ""},
      {"exists after delete", CMD_BOX_KEY_EXISTS, box_params(2, kB1),
       [](Parameters ps) { ps = emptied(ps, {0}); ps[1].a = 0; return ps; }, kOpenFailed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The checks below are EXPECTs, so one failing step does not hide the results of the later
    // ones.
    const auto outcome = ta.invoke(step.command, step.sent);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_EQ(outcome.params, step.answer(step.sent));
    EXPECT_EQ(outcome.out, invoking(step.command));
    EXPECT_EQ(outcome.trace, kTraceInvoke + step.trace);
  }
  // Looks at the file itself, because the exists command also answers 0 for an object that is
  // there but too short.
  EXPECT_FALSE(std::filesystem::exists(ta.object_path("b1")));
}

TEST_F(TaslinCommands, GeneratingAgainReplacesTheBoxKey) {
  const Bytes first = generate();
  const auto encrypted = ta.invoke(CMD_ENCRYPT_BOX_DATA, box_params(3, kB1, bytes("hello")));
  const Bytes second = generate();
  // key_auth and key are compared separately; comparing all 48 bytes at once would pass even if
  // only one of them had changed.
  EXPECT_NE(slice(first, 0, 32), slice(second, 0, 32));
  EXPECT_NE(slice(first, 32, 16), slice(second, 32, 16));
  // The auth value of the replaced key no longer opens the box, so generating again leaves one
  // valid value and not two.
  EXPECT_EQ(ta.invoke(CMD_DECRYPT_BOX_DATA, box_params(4, kB1, slice(first, 0, 32), encrypted.params[2].buffer))
                .status,
            kAccessDenied);
  // Under the new key the old ciphertext fails its padding or gives other bytes.
  const auto again =
      ta.invoke(CMD_DECRYPT_BOX_DATA, box_params(4, kB1, slice(second, 0, 32), encrypted.params[2].buffer));
  // Both outcomes are accepted because the keys are random: decrypting with the wrong one now and
  // then ends in bytes that pass as padding, and a test that insisted on an error would then fail.
  if (again.status == 0) {
    EXPECT_NE(again.params[3].buffer, bytes("hello"));
  } else {
    EXPECT_EQ(again.status, kGeneric);
    EXPECT_EQ(again.trace,
              kTraceInvoke + "TA Taslin: failed to decrypt_box_data: CIPHER - Input data contains invalid padding and is rejected\n");
  }
}

// Which storage calls each command makes, with which flags and sizes, and
// that every handle it opened is the one it closes. The empty name goes to
// storage as an empty object id.
TEST_F(TaslinCommands, StorageCallsInOrder) {
  using Calls = std::vector<std::string>;
  // The calls for one reading of the box key: open, read the whole 64-byte record from its start,
  // close the same handle.
  const auto read_box = [](std::string_view id, std::string_view handle) {
    return Calls{fmt::format("open 1 '{}' 0x1", id), fmt::format("read {} 64 from 0", handle),
                 fmt::format("close {}", handle)};
  };
  // Decryption reads the record twice, first to check key_auth and then to fetch the key and IV,
  // and closes the first handle before opening the second.
  Calls decrypt = read_box("b1", "h1");
  for (const std::string& call : read_box("b1", "h2")) decrypt.push_back(call);
  // The order matters: generating comes first, and the box is gone after the deletion. Parameters
  // are built by a function because the auth value is known only once the first step has run.
  const struct {
    const char* name;
    uint32_t command;
    std::function<Parameters(const Bytes& auth)> params;
    Calls calls;
  } steps[] = {
      {"generate", 0, [](const Bytes&) { return box_params(0, kB1); },
       {"create 1 'b1' 0x407 with 64 bytes", "close h1"}},
      {"exists", 2, [](const Bytes&) { return box_params(2, kB1); }, read_box("b1", "h1")},
      {"encrypt", 3, [](const Bytes&) { return box_params(3, kB1, bytes("x")); }, read_box("b1", "h1")},
      {"decrypt", 4, [](const Bytes& auth) { return box_params(4, kB1, auth, Bytes(16, 1)); }, decrypt},
      {"verify", 5, [](const Bytes& auth) { return box_params(5, kB1, auth); }, read_box("b1", "h1")},
      {"delete", 1, [](const Bytes&) { return box_params(1, kB1); }, {"open 1 'b1' 0x4", "delete h1"}},
      {"exists after delete", 2, [](const Bytes&) { return box_params(2, kB1); }, {"open 1 'b1' 0x1"}},
      {"generate, empty name", 0, [](const Bytes&) { return box_params(0, {}); },
       {"create 1 '' 0x407 with 64 bytes", "close h1"}},
      {"exists, empty name", 2, [](const Bytes&) { return box_params(2, {}); }, read_box("", "h1")},
  };
  Bytes auth;
  for (const auto& step : steps) {
    // The status is not checked here. The decrypt step sends 16 arbitrary bytes that may well fail
    // their padding, but by then both reads are done and the list of calls is the same.
    const auto outcome = ta.invoke(step.command, step.params(auth));
    // Later steps use the auth value of the newest key. The last generation, for the empty name,
    // replaces it too, but no step after that needs it.
    if (step.command == CMD_GENERATE_BOX_KEY) auth = slice(outcome.params[1].buffer, 0, 32);
    EXPECT_EQ(ta_test::storage_calls(outcome.calls), step.calls) << step.name;
  }
}

// A name that is not UTF-8 is refused before storage is touched; generating
// makes (and discards) the key first.
TEST_F(TaslinCommands, NameNotUtf8) {
  for (uint32_t command = 0; command < 6; ++command) {
    SCOPED_TRACE(command);
    // 0xC3 announces a two-byte character, and 0x28 is not a valid second byte. The other buffers
    // are filled so that the check for unchanged parameters also covers them.
    const Parameters sent = box_params(command, {0xC3, 0x28}, Bytes(32, 1), Bytes(16, 2));
    const auto outcome = ta.invoke(command, sent);
    EXPECT_EQ(outcome.status, kBadParameters);
    EXPECT_EQ(outcome.params, sent);
    // This refusal adds no trace line of its own, unlike a mismatch of the parameter types.
    EXPECT_EQ(outcome.trace, kTraceInvoke);
    for (uint32_t number : {corvi_utee::SYS_STORAGE_OPEN, corvi_utee::SYS_STORAGE_CREATE})
      EXPECT_EQ(outcome.count(number), 0u);
  }
}

// What is in storage under "b1" before the command.
enum class Before { kNothing, kBox, kShortObject };

// One row of the table: the state of storage, the command with its parameters, the system calls
// made to fail, and all that is checked afterwards.
struct Case {
  std::string name;
  Before before;
  uint32_t command;
  // From what the caller got when b1 was generated (key_auth, key).
  std::function<Parameters(const Bytes& auth_and_key)> params;
  // System call numbers with the reply each is to give, used to make a storage step fail on
  // purpose.
  std::vector<std::pair<uint32_t, Reply>> inject;
  uint32_t status;
  std::string trace;  // after the invoke line
  // How many handles the command itself closes. A decryption that reaches the cipher closes two,
  // one that is denied closes one, and one refused for the length of its auth value closes none.
  size_t closes;
  bool object_after;  // "b1" has an object afterwards
  // The parameters that come back; none: as sent.
  std::function<Parameters(Parameters)> answer = nullptr;
};

TEST(TaslinAnswers, TableOfCases) {
  // For parameters that do not depend on the generated key; the argument is ignored.
  const auto fixed = [](Parameters ps) { return [ps](const Bytes&) { return ps; }; };
  // Starts from the real key_auth of the box and lets change spoil it, so that a case differs from
  // a valid request in just one respect. The closure captures by value because it runs long after
  // with_auth has returned.
  const auto with_auth = [](uint32_t command, std::function<void(Bytes&)> change, Bytes p2 = {}) {
    return [=](const Bytes& auth_and_key) {
      Bytes auth = slice(auth_and_key, 0, 32);
      change(auth);
      return box_params(command, kB1, auth, p2);
    };
  };
  const auto same = [](Bytes&) {};
  // Valid but for slot 1, whose type digit becomes 7 instead of 6; that is the 0x75 in the
  // expected trace line.
  Parameters inout = box_params(0, kB1);
  inout[1].param_type = P::TEE_PARAM_TYPE_MEMREF_INOUT;
  const std::string auth_failed = "TA Taslin: key auth 验证失败\n";
  // The rows also fix the order of the checks. A 31-byte auth value for a box without a key gives
  // bad parameters and not "item not found", so its length is checked before storage is opened.
  const std::vector<Case> cases = {
      {"unknown command", Before::kBox, 6, fixed(box_params(0, kB1)), {}, kNotSupported, "", 0, true},
      {"generate, p1 in/out", Before::kNothing, 0, fixed(inout), {}, kBadParameters,
       "TA Taslin: cmd '0' param types 不匹配，期望 0x00000065，实际 0x00000075\n", 0, false},
      {"decrypt, types none", Before::kBox, 4, fixed(Parameters{}), {}, kBadParameters,
       "TA Taslin: cmd '4' param types 不匹配，期望 0x00006555，实际 0x00000000\n", 0, true},
      {"delete without key", Before::kNothing, 1, fixed(box_params(1, kB1)), {}, kItemNotFound, kOpenFailed, 0, false},
      {"exists without key", Before::kNothing, 2, fixed(box_params(2, kB1)), {}, 0, kOpenFailed, 0, false,
       [](Parameters ps) { ps = emptied(ps, {0}); ps[1].a = 0; return ps; }},
      {"encrypt without key", Before::kNothing, 3, fixed(box_params(3, kB1, bytes("x"))), {}, kItemNotFound,
       kOpenFailed, 0, false},
      {"decrypt without key", Before::kNothing, 4, fixed(box_params(4, kB1, Bytes(32, 1), Bytes(16, 2))), {},
       kItemNotFound, kOpenFailed, 0, false},
      {"verify without key", Before::kNothing, 5, fixed(box_params(5, kB1, Bytes(32, 1))), {}, kItemNotFound,
       kOpenFailed, 0, false},
      {"decrypt, 31-byte auth", Before::kBox, 4, with_auth(4, [](Bytes& a) { a.pop_back(); }, Bytes(16, 2)), {},
       kBadParameters, "", 0, true},
      {"verify, 33-byte auth", Before::kBox, 5, with_auth(5, [](Bytes& a) { a.push_back(0); }), {}, kBadParameters,
       "", 0, true},
      {"verify, 31-byte auth without key", Before::kNothing, 5, fixed(box_params(5, kB1, Bytes(31, 1))), {},
       kBadParameters, "", 0, false},
      {"decrypt, last auth byte differs", Before::kBox, 4, with_auth(4, [](Bytes& a) { a[31] ^= 1; }, Bytes(16, 2)),
       {}, kAccessDenied, auth_failed, 1, true},
      {"verify, first auth byte differs", Before::kBox, 5, with_auth(5, [](Bytes& a) { a[0] ^= 0x80; }), {}, 0, "", 1,
       true, [](Parameters ps) { ps = emptied(ps, {0, 1, 2}); ps[2].a = 0; return ps; }},
      {"decrypt 15 bytes", Before::kBox, 4, with_auth(4, same, Bytes(15, 2)), {}, kGeneric,
       "TA Taslin: failed to decrypt_box_data: CIPHER - Decryption of block requires a full block\n", 2, true},
      {"short object, exists", Before::kShortObject, 2, fixed(box_params(2, kB1)), {}, 0, kOpenFailed, 1, true,
       [](Parameters ps) { ps = emptied(ps, {0}); ps[1].a = 0; return ps; }},
      {"short object, encrypt", Before::kShortObject, 3, fixed(box_params(3, kB1, bytes("x"))), {}, kCorruptObject,
       kOpenFailed, 1, true},
      {"short object, decrypt", Before::kShortObject, 4, fixed(box_params(4, kB1, Bytes(32, 0x11), Bytes(16, 2))),
       {}, kCorruptObject, kOpenFailed, 1, true},
      {"short object, verify", Before::kShortObject, 5, fixed(box_params(5, kB1, Bytes(32, 0x11))), {},
       kCorruptObject, kOpenFailed, 1, true},
      {"create fails", Before::kNothing, 0, fixed(box_params(0, kB1)), {{corvi_utee::SYS_STORAGE_CREATE, kNoSpace}},
       kNoSpace, kOpenFailed, 0, false},
      {"read fails", Before::kBox, 3, fixed(box_params(3, kB1, bytes("x"))),
       {{corvi_utee::SYS_OBJECT_READ, kCorruptObject}}, kCorruptObject, kOpenFailed, 1, true},
      {"open for delete fails", Before::kBox, 1, fixed(box_params(1, kB1)),
       {{corvi_utee::SYS_STORAGE_OPEN, kStorageNotAvailable}}, kStorageNotAvailable, kOpenFailed, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TA for each case, so that neither stored objects nor injected replies reach the next
    // one.
    ta_test::InProcessTa<TA> ta(std::string(kTaslinUuid), "taslin");
    Bytes auth_and_key;
    if (c.before == Before::kBox) {
      auth_and_key = ta.invoke(CMD_GENERATE_BOX_KEY, box_params(0, kB1)).params[1].buffer;
      // The functions made by with_auth cut key_auth out of this buffer, so the case stops here if
      // the set-up went wrong.
      ASSERT_EQ(auth_and_key.size(), 48u);
    } else if (c.before == Before::kShortObject) {
      // 48 bytes are 16 short of a record: the object opens, which is why these cases expect one
      // close, but it does not hold a whole box key.
      ta_test::write_file(ta.object_path("b1"), Bytes(48, 0x11));
    }
    // Injected only after the box has been generated; otherwise a reply meant for the command
    // under test could be used up by the set-up.
    for (const auto& [number, reply] : c.inject) ta.inject(number, reply);
    const Parameters sent = c.params(auth_and_key);
    const auto outcome = ta.invoke(c.command, sent);
    EXPECT_EQ(outcome.status, c.status);
    // Without an answer function the parameters must come back exactly as sent, which is what is
    // expected of each failing case.
    EXPECT_EQ(outcome.params, c.answer ? c.answer(sent) : sent);
    EXPECT_EQ(outcome.out, invoking(c.command));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.trace, kTraceInvoke + c.trace);
    EXPECT_EQ(outcome.count(corvi_utee::SYS_OBJECT_CLOSE), c.closes);
    // A failed command must not remove the object, nor leave one behind where there was none.
    EXPECT_EQ(std::filesystem::exists(ta.object_path("b1")), c.object_after);
  }
}

// An empty object, which only an interrupted generate of earlier versions
// leaves, is no box key: the box reads as having none until it is
// generated again. A failed creation over a box key keeps that key.
TEST_F(TaslinCommands, AnEmptyObjectCountsAsAbsentAndAFailedGenerateKeepsTheOldKey) {
  ta_test::write_file(ta.object_path("b1"), {});
  // Only the answer is checked here, and 0 means that the box has no key.
  EXPECT_EQ(ta.invoke(CMD_BOX_KEY_EXISTS, box_params(2, kB1)).params[1].a, 0u);
  // An empty object gives "item not found", while one that is too short but not empty gives
  // "corrupt object" in the table above.
  EXPECT_EQ(ta.invoke(CMD_ENCRYPT_BOX_DATA, box_params(3, kB1, bytes("secret"))).status, kItemNotFound);
  EXPECT_EQ(ta.invoke(CMD_VERIFY_BOX_KEY, box_params(5, kB1, Bytes(32, 0))).status, kItemNotFound);
  // Generating has to work over the empty object, so the box can be used again without being
  // deleted first.
  const Bytes auth = slice(generate(), 0, 32);
  const auto encrypted = ta.invoke(CMD_ENCRYPT_BOX_DATA, box_params(3, kB1, bytes("secret")));
  ASSERT_EQ(encrypted.status, 0u);

  // Makes the creation in the next command fail while b1 still holds a working key.
  ta.inject(corvi_utee::SYS_STORAGE_CREATE, kNoSpace);
  EXPECT_EQ(ta.invoke(CMD_GENERATE_BOX_KEY, box_params(0, kB1)).status, kNoSpace);
  // Old auth value and old ciphertext together show that the whole record survived: key_auth must
  // match for access, and key and IV must be unchanged to give the plaintext back.
  const auto decrypted = ta.invoke(CMD_DECRYPT_BOX_DATA, box_params(4, kB1, auth, encrypted.params[2].buffer));
  EXPECT_EQ(decrypted.status, 0u);
  EXPECT_EQ(decrypted.params[3].buffer, bytes("secret"));
}

}  // namespace
}  // namespace taslin
