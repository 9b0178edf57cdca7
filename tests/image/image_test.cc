// The real image under teeboot: gantrel, taslin and ormel at their fixed
// paths, each case in a mount namespace of its own with its own /tmp and
// storage folders, reached by the test CA through the vsock stand-in.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image.h"
#include "image_checks.h"
#include "nolva_utee/error.h"
#include "ormel/ta.h"
#include "scratch_dir.h"
#include "ta_client.h"
#include "taslin/ta.h"

namespace image_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Code = nolva_utee::Error::Code;

// Answers carry their status as a plain 32-bit number, so the enum is converted before a
// comparison.
constexpr uint32_t code(Code c) { return static_cast<uint32_t>(c); }

using ta_test::ScratchDir;

// A file that cannot be opened reads as an empty string, so a check for some text in it then fails
// by itself.
std::string read_file(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// All programs write to the one captured standard output, so the prefix is what separates
// teeboot's own lines from theirs. Their order is kept, which the exact comparisons below rely on.
std::vector<std::string> teeboot_lines(Process& console) {
  std::vector<std::string> lines;
  for (std::string& line : console.lines(Stream::Out))
    if (line.starts_with("tee_init: ")) lines.push_back(line);
  return lines;
}

// The storage folder belongs to the case, while the /tmp folder is passed to start. That lets one
// case bring up a second image with a new /tmp on the storage the first one left.
class ImageTest : public ::testing::Test {
 protected:
  // Brings an image up on this case's folders; a test failure if it does not
  // come up.
  std::unique_ptr<Image> start(const ScratchDir& tmp) {
    auto image = std::make_unique<Image>(tmp.path(), storage_.path());
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that has a result.
    // The caller gets the image even when it did not come up.
    EXPECT_TRUE(image->wait_until_ready()) << ::testing::PrintToString(image->console().lines(Stream::Out))
                                           << ::testing::PrintToString(image->console().lines(Stream::Err));
    return image;
  }

  // Both folders are members, so they outlive an image held in a local variable of the test body.
  ScratchDir tmp_;
  ScratchDir storage_;
};

TEST_F(ImageTest, BothTasRegisterAndServeTheirCommandsThroughTls) {
  auto image = start(tmp_);
  // wait_until_ready has already seen the last of these lines, so the list is complete by now.
  // ElementsAre allows no extra line and no other order.
  EXPECT_THAT(teeboot_lines(image->console()),
              ElementsAre("tee_init: starting", "tee_init: spawned /tee/gantrel", "tee_init: gantrel started",
                          "tee_init: spawned /tee/taslin", "tee_init: taslin started",
                          "tee_init: spawned /tee/ormel", "tee_init:  ormel started"));

  auto ormel_session = open_session(*image, ormel::kOrmelUuid);
  ASSERT_TRUE(ormel_session);
  OrmelClient ormel(*ormel_session);
  auto sealed = ormel.encrypt("k1", bytes_of("abc"));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->status, 0u);
  // Three bytes of text must come back as 16. Sealing the same text again must give equal bytes,
  // the property by which OrmelKeyMadeInOneRunDecryptsInTheNext tells a kept key from a new one.
  EXPECT_EQ(sealed->bytes.size(), 16u);
  auto again = ormel.encrypt("k1", bytes_of("abc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, sealed->bytes);
  auto opened = ormel.decrypt("k1", sealed->bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 0u);
  EXPECT_EQ(opened->bytes, bytes_of("abc"));
  // Encryption made "k1" on first use, but decryption must not do so for an unused name: it is
  // refused. The call itself succeeds, and the refusal arrives as the answer's status.
  auto unknown_key = ormel.decrypt("never-used", sealed->bytes);
  ASSERT_TRUE(unknown_key);
  EXPECT_EQ(unknown_key->status, code(Code::TEE_ERROR_ACCESS_DENIED));
  auto unknown_command = ormel_session->invoke(2, {});
  ASSERT_TRUE(unknown_command);
  EXPECT_EQ(unknown_command->status, code(Code::TEE_ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(ormel_session->close());

  auto taslin_session = open_session(*image, taslin::kTaslinUuid);
  ASSERT_TRUE(taslin_session);
  TaslinClient taslin(*taslin_session);
  auto generated = taslin.generate("box");
  ASSERT_TRUE(generated);
  ASSERT_EQ(generated->status, 0u);
  ASSERT_EQ(generated->bytes.size(), TaslinClient::kAuthSize + TaslinClient::kKeySize);
  // The 48 bytes are the auth value and then the key, so the first 32 are what decrypt and verify
  // ask for.
  Bytes auth(generated->bytes.begin(), generated->bytes.begin() + TaslinClient::kAuthSize);
  Bytes wrong_auth = auth;
  // Flipping one bit keeps the length valid, so a refusal can only come from the value itself.
  wrong_auth[0] ^= 1;

  auto has_key = taslin.exists("box");
  ASSERT_TRUE(has_key);
  EXPECT_TRUE(has_key->yes);
  auto box_sealed = taslin.encrypt("box", bytes_of("box data"));
  ASSERT_TRUE(box_sealed);
  ASSERT_EQ(box_sealed->status, 0u);
  auto box_opened = taslin.decrypt("box", auth, box_sealed->bytes);
  ASSERT_TRUE(box_opened);
  EXPECT_EQ(box_opened->status, 0u);
  EXPECT_EQ(box_opened->bytes, bytes_of("box data"));
  auto refused = taslin.decrypt("box", wrong_auth, box_sealed->bytes);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, code(Code::TEE_ERROR_ACCESS_DENIED));
  auto matches = taslin.verify("box", auth);
  auto differs = taslin.verify("box", wrong_auth);
  ASSERT_TRUE(matches && differs);
  EXPECT_TRUE(matches->yes);
  EXPECT_FALSE(differs->yes);
  auto deleted = taslin.remove("box");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->yes);
  auto after_delete = taslin.exists("box");
  ASSERT_TRUE(after_delete);
  // The status is checked beside the flag because a failed command also reads as no. Status 0
  // makes this a real answer that the key is gone.
  EXPECT_EQ(after_delete->status, 0u);
  EXPECT_FALSE(after_delete->yes);
  auto no_key = taslin.encrypt("box", bytes_of("box data"));
  ASSERT_TRUE(no_key);
  // Unlike ormel, taslin makes no key while encrypting: after the removal the command fails until
  // generate is called again.
  EXPECT_EQ(no_key->status, code(Code::TEE_ERROR_ITEM_NOT_FOUND));
  EXPECT_TRUE(taslin_session->close());

  // The TAs' trace reached the trace file in the image's /tmp, and ormel's
  // key lies in the storage folder.
  EXPECT_THAT(read_file(tmp_.path() + "/tee-trace.log"), HasSubstr("[+] TA invoke command\n"));
  EXPECT_FALSE(std::filesystem::is_empty(storage_.path()));
  // teeboot itself must exit with 0 although SIGTERM ended its three programs.
  EXPECT_EQ(image->shut_down(), 0);
}

TEST_F(ImageTest, OrmelKeyMadeInOneRunDecryptsInTheNext) {
  Bytes sealed;
  {
    auto image = start(tmp_);
    auto session = open_session(*image, ormel::kOrmelUuid);
    ASSERT_TRUE(session);
    auto encrypted = OrmelClient(*session).encrypt("kept", bytes_of("across runs"));
    ASSERT_TRUE(encrypted);
    ASSERT_EQ(encrypted->status, 0u);
    sealed = encrypted->bytes;
    // shut_down returns only after teeboot has exited, so the end lines are looked for after it.
    EXPECT_EQ(image->shut_down(), 0);
    EXPECT_THAT(teeboot_lines(image->console()),
                AllOf(Contains("tee_init: /tee/gantrel exited with signal: 15 (SIGTERM)"),
                      Contains("tee_init: /tee/ormel exited with signal: 15 (SIGTERM)")));
  }

  // Only the storage folder carries over. In the old /tmp, socket files left by the first run
  // could satisfy wait_until_ready before the new programs had bound theirs.
  ScratchDir next_tmp;
  auto image = start(next_tmp);
  auto session = open_session(*image, ormel::kOrmelUuid);
  ASSERT_TRUE(session);
  OrmelClient ormel(*session);
  auto opened = ormel.decrypt("kept", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 0u);
  EXPECT_EQ(opened->bytes, bytes_of("across runs"));
  // The key was found, not made afresh: the same plaintext gives the same ciphertext.
  auto encrypted = ormel.encrypt("kept", bytes_of("across runs"));
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(encrypted->bytes, sealed);
}

// One command that succeeds on a healthy TA.
bool serves(TaClient& session, std::string_view uuid) {
  // Neither probe needs any setup: ormel makes the key when it first encrypts under it, and taslin
  // answers the question with status 0 whether or not the box has a key.
  if (uuid == ormel::kOrmelUuid) {
    auto answer = OrmelClient(session).encrypt("probe", bytes_of("probe"));
    return answer && answer->status == 0;
  }
  auto answer = TaslinClient(session).exists("probe");
  return answer && answer->status == 0;
}

// One case of the suite: which TA dies, which one must go on, and how teeboot reports the end. A
// killed taslin still comes second in the list although it ended first.
struct KilledTa {
  const char* name;
  std::string_view killed_path, killed_uuid;
  std::string_view survivor_uuid;
  std::vector<std::string> ends;  // teeboot's end lines, in start order
};

// gtest finds this function by its name and prints the case as "ormel" or "taslin" instead of its
// raw bytes.
void PrintTo(const KilledTa& c, std::ostream* os) { *os << c.name; }

// A unix socket whose listener has died still has its file, so connecting to it is refused. A
// missing file would give a different error.
constexpr const char* kConnectRefused = "Failed to handle vsock request: Connection refused (os error 111)";

class KilledTaTest : public ImageTest, public ::testing::WithParamInterface<KilledTa> {};

TEST_P(KilledTaTest, IsReportedAndFailsAtGantrelWhileTheOtherTaKeepsWorking) {
  const KilledTa& c = GetParam();
  auto image = start(tmp_);
  auto victim = open_session(*image, c.killed_uuid);
  auto survivor = open_session(*image, c.survivor_uuid);
  ASSERT_TRUE(victim && survivor);
  // Shows that the session works before the kill, so the failure after it is due to the kill.
  ASSERT_TRUE(serves(*victim, c.killed_uuid));

  // Returns once the process and its other threads have gone, or after a bounded wait, so that its
  // socket no longer accepts the next request.
  image->kill(c.killed_path, SIGKILL);

  // The open session's next request cannot reach the TA: gantrel ends that
  // connection with the connect failure (printed once it has closed it).
  EXPECT_FALSE(serves(*victim, c.killed_uuid));
  EXPECT_TRUE(image->console().wait_for_line(Stream::Err, kConnectRefused))
      << ::testing::PrintToString(image->console().lines(Stream::Err));
  // A new session with it fails the same way; nothing else writes to
  // standard error meanwhile.
  size_t failures_before = image->console().lines(Stream::Err).size();
  EXPECT_FALSE(TaClient::open(image->vsock_path(), c.killed_uuid));
  // The line arrives through a pipe some time after the client has seen the failure. With one line
  // there before, this waits for a second, and the next check then reads the new line rather than
  // the old one.
  EXPECT_TRUE(image->console().wait_for_lines(Stream::Err, failures_before + 1));
  EXPECT_EQ(image->console().lines(Stream::Err).back(), kConnectRefused);

  // The other TA serves on, on the connection it had and on a new one.
  EXPECT_TRUE(serves(*survivor, c.survivor_uuid));
  auto fresh = open_session(*image, c.survivor_uuid);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(serves(*fresh, c.survivor_uuid));

  // A program killed by SIGKILL does not change teeboot's own exit status either.
  EXPECT_EQ(image->shut_down(), 0);
  std::vector<std::string> lines = teeboot_lines(image->console());
  // The end lines are the last three. With fewer lines than that, min keeps the start iterator
  // inside the vector, and the comparison fails in the ordinary way.
  std::vector<std::string> ends(lines.end() - std::min<long>(3, static_cast<long>(lines.size())), lines.end());
  EXPECT_EQ(ends, c.ends);
}

// The two cases mirror each other, so each TA is once the victim and once the survivor. The
// lambda's result ends the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Image, KilledTaTest,
    ::testing::Values(
        KilledTa{"ormel", kOrmelPath, ormel::kOrmelUuid, taslin::kTaslinUuid,
                 {"tee_init: /tee/gantrel exited with signal: 15 (SIGTERM)",
                  "tee_init: /tee/taslin exited with signal: 15 (SIGTERM)",
                  "tee_init: /tee/ormel exited with signal: 9 (SIGKILL)"}},
        KilledTa{"taslin", kTaslinPath, taslin::kTaslinUuid, ormel::kOrmelUuid,
                 {"tee_init: /tee/gantrel exited with signal: 15 (SIGTERM)",
                  "tee_init: /tee/taslin exited with signal: 9 (SIGKILL)",
                  "tee_init: /tee/ormel exited with signal: 15 (SIGTERM)"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace image_test
