// ormel and taslin as real processes, each in a mount namespace of its own,
// tried as a hostile or broken peer on their request sockets would: a reply
// that cannot be delivered, a peer that vanishes, a peer that stays silent,
// a flood of sessions, a session thread that cannot start, and a crash at
// every storage step of a save. After each, the TA concerned still runs and
// fresh clients of both TAs are served; after a crash, nothing the client
// was answered for is lost and no key id is left unusable.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nolva_utee/ta_manager.h"
#include "ormel/ta.h"
#include "preload.h"
#include "ta_harness.h"
#include "ta_params.h"
#include "ta_test_values.h"
#include "taslin/ta.h"

namespace {

namespace fs = std::filesystem;
using nolva_utee::Parameters;
using nolva_utee::TeeRequest;
using nolva_utee::TeeResponse;
using nolva_utee::UnixStream;
using ta_test::Bytes;
using ta_test::bytes;
using ta_test::slice;
using ta_test::box_params;
using ta_test::data_params;
using ta_test::invoke_command;
using namespace ta_test::tee_results;

const std::string kDropped = "Request connection closed unserved: ";

std::string preload(const std::string& library) {
  return "LD_PRELOAD=" + ta_test::preload_list(SANITIZER_RUNTIME, {library});
}

// One TA program with its own /tmp and storage folders.
struct Ta {
  Ta(std::string_view name, const char* program, std::string_view ta_uuid)
      : tmp(std::string(name) + "-t"),
        storage(std::string(name) + "-s"),
        uuid(ta_uuid),
        harness(NSRUN_BIN, program, std::string(uuid), tmp.path(), {{storage.path(), STORAGE_ROOT}}),
        folder(storage / fs::path(program).filename().string()) {}

  // The decoded answer; none when the TA closed the connection without one.
  std::optional<TeeResponse> ask(const TeeRequest& request) {
    const Bytes answer = harness.exchange(ta_test::framed(request));
    (void)harness.process().out().available();  // its lines are not what these tests look at
    if (answer.size() < 4) return std::nullopt;
    auto response = TeeResponse::decode(std::span(answer).subspan(4));
    if (!response) return std::nullopt;
    return std::move(response).value();
  }
  // An open session's answer: its id and status (0xFFFFFFFF for no answer).
  std::pair<uint32_t, uint32_t> open() {
    const auto response = ask({TeeRequest::OpenSession{uuid, 0, {}}});
    const auto* opened = response ? std::get_if<TeeResponse::OpenSession>(&response->v) : nullptr;
    if (opened == nullptr) return {0, 0xFFFFFFFF};
    return {opened->session_id, opened->status};
  }
  // One command's status and parameters (0xFFFFFFFF for no answer).
  std::pair<uint32_t, Parameters> call(uint32_t session, uint32_t command, Parameters params) {
    return ta_test::invoked(ask(invoke_command(session, command, std::move(params))));
  }
  uint32_t close(uint32_t session) {
    const auto response = ask({TeeRequest::CloseSession{session}});
    const auto* closed = response ? std::get_if<TeeResponse::CloseSession>(&response->v) : nullptr;
    return closed == nullptr ? 0xFFFFFFFF : closed->status;
  }
  UnixStream connect() { return harness.connect_as_ca().value(); }
  // The next line on standard error that is not a store's own line.
  std::string next_error_line() {
    for (;;) {
      auto line = harness.process().err().line();
      if (!line) return "<none>";
      if (!line->starts_with("TA Ormel: ")) return *line;
    }
  }
  // Files in the storage folder that are not objects.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (!name.starts_with("x") && !name.starts_with("h")) names.push_back(name);
    }
    return names;
  }

  ta_test::ScratchDir tmp;
  ta_test::ScratchDir storage;
  std::string uuid;
  ta_test::TaHarness harness;
  std::string folder;
};

// A fresh client of ormel: a session, data encrypted and decrypted, closed.
void expect_ormel_serves(Ta& ormel, const std::string& context) {
  SCOPED_TRACE("fresh ormel client after " + context);
  EXPECT_TRUE(ormel.harness.process().running());
  const auto [session, opened] = ormel.open();
  ASSERT_EQ(opened, 0u);
  const auto [encrypted, sealed] = ormel.call(session, ormel::CMD_ENCRYPT_DATA, data_params("fresh", bytes("hi")));
  ASSERT_EQ(encrypted, 0u);
  const auto [decrypted, opened_data] =
      ormel.call(session, ormel::CMD_DECRYPT_DATA, data_params("fresh", sealed[2].buffer));
  EXPECT_EQ(decrypted, 0u);
  EXPECT_EQ(opened_data[2].buffer, bytes("hi"));
  EXPECT_EQ(ormel.close(session), 0u);
}

// A fresh client of taslin: a session, a box key, data in and out of it.
void expect_taslin_serves(Ta& taslin, const std::string& context) {
  SCOPED_TRACE("fresh taslin client after " + context);
  EXPECT_TRUE(taslin.harness.process().running());
  const auto [session, opened] = taslin.open();
  ASSERT_EQ(opened, 0u);
  const auto [generated, key] = taslin.call(session, taslin::CMD_GENERATE_BOX_KEY, box_params(0, "fresh"));
  ASSERT_EQ(generated, 0u);
  const Bytes auth = slice(key[1].buffer, 0, 32);
  const auto [encrypted, sealed] =
      taslin.call(session, taslin::CMD_ENCRYPT_BOX_DATA, box_params(3, "fresh", bytes("hi")));
  ASSERT_EQ(encrypted, 0u);
  const auto [decrypted, plain] =
      taslin.call(session, taslin::CMD_DECRYPT_BOX_DATA, box_params(4, "fresh", auth, sealed[2].buffer));
  EXPECT_EQ(decrypted, 0u);
  EXPECT_EQ(plain[3].buffer, bytes("hi"));
  EXPECT_EQ(taslin.close(session), 0u);
}

class TaFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ormel runs with the switch that can stop thread starts; it is off
    // while the file is missing.
    ormel.harness.set_environment({preload(THREADS_OFF_SWITCH), "TEE_TEST_NO_THREADS_FILE=/tmp/no-threads"});
    ASSERT_NO_FATAL_FAILURE(ormel.harness.start());
    ASSERT_NO_FATAL_FAILURE(taslin.harness.start());
  }

  void expect_both_serve(const std::string& context) {
    expect_ormel_serves(ormel, context);
    expect_taslin_serves(taslin, context);
  }

  Ta ormel{"fo", ORMEL_BIN, ormel::kOrmelUuid};
  Ta taslin{"ft", TASLIN_BIN, taslin::kTaslinUuid};
};

// A request whose frame is `size` bytes: ormel's encryption of enough data.
Bytes ormel_request_of(uint32_t session, size_t size) {
  Bytes data(size, 0x41);
  const size_t overhead = invoke_command(session, 0, data_params("big", data)).encode().size() - size;
  data.resize(size - overhead);
  return ta_test::framed(invoke_command(session, 0, data_params("big", data)));
}

TEST_F(TaFaultsTest, APeerThatGoesAwayEndsOnlyItsConnection) {
  const auto [ormel_session, ormel_opened] = ormel.open();
  const auto [taslin_session, taslin_opened] = taslin.open();
  ASSERT_EQ(ormel_opened, 0u);
  ASSERT_EQ(taslin_opened, 0u);
  ASSERT_EQ(taslin.call(taslin_session, 0, box_params(0, "big")).first, 0u);
  const Bytes exactly_one_mib = ormel_request_of(ormel_session, 1 << 20);
  ASSERT_EQ(exactly_one_mib.size(), 4u + (1 << 20));
  const Bytes taslin_250k = ta_test::framed(invoke_command(taslin_session, 3, box_params(3, "big", Bytes(250'000, 7))));
  const std::vector<std::string> gone = {kDropped + "Broken pipe (os error 32)",
                                         kDropped + "Connection reset by peer (os error 104)"};
  struct Case {
    std::string name;
    Ta* ta;
    Bytes frame;
    size_t sent;  // bytes of the frame sent before the peer hangs up
    std::vector<std::string> error_lines;
  };
  const Case cases[] = {
      {"reply that cannot be delivered (ormel, 1 MiB request)", &ormel, exactly_one_mib, exactly_one_mib.size(), gone},
      {"vanished client after a 250 KB request (taslin)", &taslin, taslin_250k, taslin_250k.size(), gone},
      {"vanished client in the middle of a request (taslin)", &taslin, taslin_250k, taslin_250k.size() / 2,
       {kDropped + "failed to fill whole buffer"}},
      {"vanished client inside the length (ormel)", &ormel, exactly_one_mib, 3,
       {kDropped + "failed to fill whole buffer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      UnixStream peer = c.ta->connect();
      ASSERT_TRUE(peer.write_all(std::span(c.frame).first(c.sent)).ok());
    }  // closed before a byte of the reply is read
    EXPECT_THAT(c.error_lines, ::testing::Contains(c.ta->next_error_line()));
    expect_both_serve(c.name);
  }
  // The sessions stay open.
  EXPECT_EQ(ormel.call(ormel_session, 0, data_params("k", bytes("x"))).first, 0u);
  EXPECT_EQ(taslin.call(taslin_session, 3, box_params(3, "big", bytes("x"))).first, 0u);
}

// A local peer that connects and sends nothing freezes nobody: clients are
// served while it is connected, and it is dropped after the time limit.
TEST_F(TaFaultsTest, ASilentPeerIsDroppedAfterTheTimeLimitWhileOthersAreServed) {
  UnixStream silent = ormel.connect();
  const auto connected = std::chrono::steady_clock::now();
  expect_both_serve("a silent peer connected");
  EXPECT_EQ(ormel.next_error_line(), kDropped + "no whole request frame within the time limit");
  EXPECT_GE(std::chrono::steady_clock::now() - connected, nolva_utee::kRequestTimeLimit / 2);
  uint8_t byte;
  EXPECT_EQ(::read(silent.fd(), &byte, 1), 0);  // closed by the TA
  expect_both_serve("a silent peer was dropped");
}

// Past the cap an open is refused with an error code; the sessions open
// keep working, and closing one frees a place.
TEST_F(TaFaultsTest, AFloodOfSessionsIsRefusedPastTheCap) {
  std::vector<uint32_t> sessions;
  for (size_t i = 0; i < nolva_utee::kMaxSessions; ++i) {
    const auto [session, status] = taslin.open();
    ASSERT_EQ(status, 0u) << i;
    sessions.push_back(session);
  }
  EXPECT_EQ(taslin.open(), (std::pair<uint32_t, uint32_t>{0, kBusy}));
  EXPECT_EQ(taslin.next_error_line(),
            fmt::format("Session refused: {} sessions are open, the most this TA holds", nolva_utee::kMaxSessions));
  EXPECT_EQ(taslin.call(sessions.front(), 2, box_params(2, "none")).first, 0u);
  EXPECT_EQ(taslin.call(sessions.back(), 2, box_params(2, "none")).first, 0u);
  EXPECT_TRUE(taslin.harness.process().running());
  expect_ormel_serves(ormel, "a flood of taslin sessions");
  ASSERT_EQ(taslin.close(sessions.front()), 0u);
  const auto [session, status] = taslin.open();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(taslin.open().second, kBusy);
  ASSERT_EQ(taslin.close(session), 0u);
  expect_taslin_serves(taslin, "a flood of sessions");
}

// A session whose thread cannot start is refused with an error code; the TA
// goes on, and opens the next session once threads start again.
TEST_F(TaFaultsTest, ASessionWhoseThreadCannotStartIsRefused) {
  const auto [earlier, opened] = ormel.open();
  ASSERT_EQ(opened, 0u);
  std::ofstream(ormel.tmp / "no-threads").close();
  const auto [refused, status] = ormel.open();
  EXPECT_EQ(status, kOutOfMemory);
  EXPECT_EQ(refused, 0u);
  EXPECT_THAT(ormel.next_error_line(),
              ::testing::MatchesRegex("Session [0-9]+ refused: failed to spawn thread: Resource temporarily "
                                      "unavailable \\(os error 11\\)"));
  EXPECT_EQ(ormel.call(earlier, 0, data_params("k", bytes("x"))).first, 0u);
  fs::remove(ormel.tmp / "no-threads");
  expect_both_serve("a session thread that could not start");
}

// Out of descriptors, the TA closes each connection it cannot accept, with a
// line, and serves the one it holds; with descriptors back it serves all.
TEST_F(TaFaultsTest, ConnectionsThatCannotBeAcceptedForWantOfDescriptorsAreClosed) {
  if (std::string_view(SANITIZER_RUNTIME).find("libasan") != std::string_view::npos) {
    // UBSan's type checks probe memory through a pipe; without descriptors
    // the probe fails and it reports a sound object as broken.
    GTEST_SKIP() << "needs descriptors for the sanitizer's own checks";
  }
  const pid_t pid = taslin.harness.process().pid();
  std::set<int> open_fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open_fds.insert(std::stoi(entry.path().filename()));
  }
  // A limit that leaves exactly one descriptor number free: the second
  // unused number.
  int limit = 0;
  for (int unused = 0; unused < 2; ++limit) {
    if (!open_fds.contains(limit) && ++unused == 2) break;
  }
  rlimit old_limit{};
  rlimit tight{static_cast<rlim_t>(limit), 0};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
  tight.rlim_max = old_limit.rlim_max;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  // One connection at most fits; each sends its frame only once all have
  // come, so the one accepted holds the last descriptor meanwhile.
  std::vector<UnixStream> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(taslin.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Bytes frame = ta_test::framed(TeeRequest{TeeRequest::OpenSession{taslin.uuid, 0, {}}});
  size_t refused = 0;
  for (UnixStream& peer : peers) {
    // A closed peer may refuse the frame already; then it reads no answer.
    (void)peer.write_all(frame);
    ::shutdown(peer.fd(), SHUT_WR);
    Bytes answer(7);
    if (!peer.read_exact(answer).ok()) {
      ++refused;
      continue;
    }
    EXPECT_EQ(slice(answer, 0, 5), (Bytes{3, 0, 0, 0, 0x00}));  // an open-session answer
    EXPECT_EQ(answer[6], 0x00);                                 // with status 0
  }
  EXPECT_GE(refused, 3u);
  const std::string refused_line = "Failed to accept a request connection: Too many open files (os error 24)";
  for (size_t i = 0; i < refused; ++i) EXPECT_EQ(taslin.next_error_line(), refused_line) << i;
  peers.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
  expect_both_serve("running out of descriptors");
}

// ---- Crashes during a save -------------------------------------------------

// One save tried with a crash before each of its storage steps in turn.
struct CrashCase {
  std::string name;
  bool taslin;
  // Run on an unkilled TA first; what it leaves is what must survive.
  std::function<void(Ta&, Bytes& kept)> before;
  // The command that is killed; its answer's status and parameters, if any.
  std::function<std::pair<uint32_t, Parameters>(Ta&, uint32_t session)> save;
  // After the restart: the kept state, the answered result (if any) and
  // the key id or box are checked.
  std::function<void(Ta&, uint32_t session, const Bytes& kept, const std::optional<Parameters>& answered)> check;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class StoreCrashTest : public ::testing::TestWithParam<CrashCase> {};

// Decrypts `sealed` under ormel's key id; its status and output.
std::pair<uint32_t, Bytes> ormel_decrypt(Ta& ta, uint32_t session, std::string_view key_id, const Bytes& sealed) {
  auto [status, ps] = ta.call(session, ormel::CMD_DECRYPT_DATA, data_params(key_id, sealed));
  return {status, ps[2].buffer};
}
std::pair<uint32_t, Bytes> taslin_decrypt(Ta& ta, uint32_t session, std::string_view box, const Bytes& auth,
                                          const Bytes& sealed) {
  auto [status, ps] = ta.call(session, taslin::CMD_DECRYPT_BOX_DATA, box_params(4, box, auth, sealed));
  return {status, ps[3].buffer};
}

// kept: the box's auth value, then its data sealed under it.
void taslin_box(Ta& ta, std::string_view box, Bytes& kept) {
  const auto [session, opened] = ta.open();
  ASSERT_EQ(opened, 0u);
  const auto [generated, key] = ta.call(session, 0, box_params(0, box));
  ASSERT_EQ(generated, 0u);
  kept = slice(key[1].buffer, 0, 32);
  const auto [encrypted, sealed] = ta.call(session, 3, box_params(3, box, bytes("kept")));
  ASSERT_EQ(encrypted, 0u);
  kept.insert(kept.end(), sealed[2].buffer.begin(), sealed[2].buffer.end());
}

// The box still opens with what `kept` holds.
void expect_box_kept(Ta& ta, uint32_t session, std::string_view box, const Bytes& kept) {
  const Bytes auth = slice(kept, 0, 32);
  const Bytes sealed(kept.begin() + 32, kept.end());
  EXPECT_EQ(taslin_decrypt(ta, session, box, auth, sealed), (std::pair<uint32_t, Bytes>{0, bytes("kept")}));
}

// A generated box key as answered (auth value and key) opens the box.
void expect_box_answered(Ta& ta, uint32_t session, std::string_view box, const Parameters& answered) {
  const Bytes auth = slice(answered[1].buffer, 0, 32);
  const auto [encrypted, sealed] = ta.call(session, 3, box_params(3, box, bytes("new")));
  ASSERT_EQ(encrypted, 0u);
  EXPECT_EQ(taslin_decrypt(ta, session, box, auth, sealed[2].buffer), (std::pair<uint32_t, Bytes>{0, bytes("new")}));
}

// Whatever the crash left under the box is usable: a whole box key, or
// none, in which case generating makes one.
void expect_box_usable(Ta& ta, uint32_t session, std::string_view box) {
  const auto [asked, exists] = ta.call(session, 2, box_params(2, box));
  ASSERT_EQ(asked, 0u);
  if (exists[1].a == 1) {
    EXPECT_EQ(ta.call(session, 3, box_params(3, box, bytes("x"))).first, 0u);
  } else {
    const auto [generated, key] = ta.call(session, 0, box_params(0, box));
    ASSERT_EQ(generated, 0u);
    expect_box_answered(ta, session, box, key);
  }
}

// ormel: the key id encrypts and decrypts; an answered ciphertext opens.
void expect_key_usable(Ta& ta, uint32_t session, std::string_view key_id, const std::optional<Parameters>& answered) {
  if (answered) {
    EXPECT_EQ(ormel_decrypt(ta, session, key_id, (*answered)[2].buffer), (std::pair<uint32_t, Bytes>{0, bytes("new")}));
  }
  const auto [encrypted, sealed] = ta.call(session, 0, data_params(key_id, bytes("again")));
  ASSERT_EQ(encrypted, 0u);
  EXPECT_EQ(ormel_decrypt(ta, session, key_id, sealed[2].buffer), (std::pair<uint32_t, Bytes>{0, bytes("again")}));
}

void ormel_kept_key(Ta& ta, Bytes& kept) {
  const auto [session, opened] = ta.open();
  ASSERT_EQ(opened, 0u);
  const auto [encrypted, sealed] = ta.call(session, 0, data_params("old", bytes("kept")));
  ASSERT_EQ(encrypted, 0u);
  kept = sealed[2].buffer;
}

void expect_ormel_key_kept(Ta& ta, uint32_t session, const Bytes& kept) {
  EXPECT_EQ(ormel_decrypt(ta, session, "old", kept), (std::pair<uint32_t, Bytes>{0, bytes("kept")}));
}

// Whether the process ends soon (it closes its sockets a moment before).
bool has_ended(ta_test::TaProcess& process) {
  for (int i = 0; i < 1000; ++i) {
    if (!process.running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_P(StoreCrashTest, NothingAnsweredIsLostAndNoKeyIsLeftUnusable) {
  const CrashCase& c = GetParam();
  Ta ta(c.taslin ? "ct" : "co", c.taslin ? TASLIN_BIN : ORMEL_BIN,
        c.taslin ? taslin::kTaslinUuid : ormel::kOrmelUuid);
  const std::string step_log = ta.tmp / "steps.log";
  int kills = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed before storage step " + std::to_string(step));
    ASSERT_LT(step, 64) << "the save never completed";
    fs::remove_all(ta.folder);
    fs::remove(step_log);
    ta.harness.set_environment({});
    ASSERT_NO_FATAL_FAILURE(ta.harness.start());
    Bytes kept;
    ASSERT_NO_FATAL_FAILURE(c.before(ta, kept));

    ta.harness.set_environment({preload(KILL_AT_STORAGE_STEP), "TEE_TEST_STORAGE_ROOT=" STORAGE_ROOT,
                                "TEE_TEST_KILL_AT_STEP=" + std::to_string(step), "TEE_TEST_STEP_LOG=/tmp/steps.log"});
    ASSERT_NO_FATAL_FAILURE(ta.harness.start());
    const auto [session, opened] = ta.open();
    ASSERT_EQ(opened, 0u);
    auto [status, params] = c.save(ta, session);
    const bool killed = status == 0xFFFFFFFF;
    std::optional<Parameters> answered;
    if (!killed) {
      ASSERT_EQ(status, 0u);
      answered = params;
      EXPECT_TRUE(ta.harness.process().running());
    } else {
      EXPECT_TRUE(has_ended(ta.harness.process()));
      EXPECT_EQ(ta.harness.process().end_signal(), SIGKILL);
      ++kills;
    }

    ta.harness.set_environment({});
    ASSERT_NO_FATAL_FAILURE(ta.harness.start());
    const auto [checker, checker_opened] = ta.open();
    ASSERT_EQ(checker_opened, 0u);
    c.check(ta, checker, kept, answered);
    EXPECT_THAT(ta.leftovers(), ::testing::IsEmpty());
    if (!killed) break;
  }
  const std::string steps = ta_test::file_text(step_log);
  RecordProperty("kills", kills);
  std::cout << c.name << ": " << kills << " kills survived; the last run's storage steps:\n" << steps;
  EXPECT_GE(kills, 3);  // the save has at least its write, sync and rename
}

INSTANTIATE_TEST_SUITE_P(
    Saves, StoreCrashTest,
    ::testing::Values(
        CrashCase{"OrmelFirstUseSave", false, ormel_kept_key,
                  [](Ta& ta, uint32_t s) { return ta.call(s, 0, data_params("new", bytes("new"))); },
                  [](Ta& ta, uint32_t s, const Bytes& kept, const std::optional<Parameters>& answered) {
                    expect_ormel_key_kept(ta, s, kept);
                    expect_key_usable(ta, s, "new", answered);
                  }},
        CrashCase{"OrmelFirstKeyOfAll", false, [](Ta&, Bytes&) {},  // the TA's folder is made too
                  [](Ta& ta, uint32_t s) { return ta.call(s, 0, data_params("new", bytes("new"))); },
                  [](Ta& ta, uint32_t s, const Bytes&, const std::optional<Parameters>& answered) {
                    expect_key_usable(ta, s, "new", answered);
                  }},
        CrashCase{"OrmelSaveOverAnEmptyObject", false,
                  [](Ta& ta, Bytes& kept) {
                    ormel_kept_key(ta, kept);
                    std::ofstream(ta.folder + "/x6e6577").close();  // what earlier versions could leave
                  },
                  [](Ta& ta, uint32_t s) { return ta.call(s, 0, data_params("new", bytes("new"))); },
                  [](Ta& ta, uint32_t s, const Bytes& kept, const std::optional<Parameters>& answered) {
                    expect_ormel_key_kept(ta, s, kept);
                    expect_key_usable(ta, s, "new", answered);
                  }},
        CrashCase{"TaslinFirstGenerate", true, [](Ta& ta, Bytes& kept) { taslin_box(ta, "old", kept); },
                  [](Ta& ta, uint32_t s) { return ta.call(s, 0, box_params(0, "new")); },
                  [](Ta& ta, uint32_t s, const Bytes& kept, const std::optional<Parameters>& answered) {
                    expect_box_kept(ta, s, "old", kept);
                    if (answered) expect_box_answered(ta, s, "new", *answered);
                    expect_box_usable(ta, s, "new");
                  }},
        CrashCase{"TaslinGenerateOverAnExistingBox", true, [](Ta& ta, Bytes& kept) { taslin_box(ta, "box", kept); },
                  [](Ta& ta, uint32_t s) { return ta.call(s, 0, box_params(0, "box")); },
                  [](Ta& ta, uint32_t s, const Bytes& kept, const std::optional<Parameters>& answered) {
                    if (answered) {
                      expect_box_answered(ta, s, "box", *answered);
                      return;
                    }
                    // The old box key or a whole new one, never none.
                    const auto [asked, exists] = ta.call(s, 2, box_params(2, "box"));
                    EXPECT_EQ(asked, 0u);
                    EXPECT_EQ(exists[1].a, 1u);
                    const auto [verified, match] = ta.call(s, 5, box_params(5, "box", slice(kept, 0, 32)));
                    EXPECT_EQ(verified, 0u);
                    if (match[2].a == 1) expect_box_kept(ta, s, "box", kept);
                  }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
