// teeboot with shell stand-ins for gantrel, taslin and ormel. Each case fills
// a folder that tee-nsrun binds onto /tee, so a missing stand-in is a missing
// program, and the stand-ins coordinate through FIFOs in that folder instead
// of sleeping.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scratch_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAreArray;

struct Line {
  std::string text;
  Clock::time_point seen;
};

struct Output {
  std::vector<Line> lines;
  int status = -1;

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& line : lines) out.push_back(line.text);
    return out;
  }
  // Time between the first lines with these two texts.
  std::chrono::milliseconds gap(const std::string& from, const std::string& to) const {
    Clock::time_point a{}, b{};
    for (const Line& line : lines) {
      if (line.text == from && a == Clock::time_point{}) a = line.seen;
      if (line.text == to && b == Clock::time_point{}) b = line.seen;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
  }
};

// The pause before the TAs is one second; lines are timed as the test reads
// them, which may shift either end a little.
constexpr std::chrono::milliseconds kPauseAtLeast{900};

class TeebootSystemTest : public ::testing::Test {
 protected:
  // A shell stand-in at /tee/<name>.
  void stand_in(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  void fifo(const std::string& name) { ASSERT_EQ(mkfifo((dir_ + "/" + name).c_str(), 0600), 0); }

  std::string read_file(const std::string& name) const {
    std::ostringstream text;
    text << std::ifstream(dir_ + "/" + name).rdbuf();
    return text.str();
  }

  // Runs teeboot to its end and collects its standard output, which the
  // stand-ins share. Standard input is a pipe with a line waiting, so a child
  // that inherited it would read that line instead of end of file. With
  // sigchld_ignored teeboot starts with SIGCHLD ignored, so its children are
  // reaped by the kernel and every wait for them fails.
  Output run_teeboot(bool sigchld_ignored = false) {
    Output run;
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
      ADD_FAILURE() << "pipe";
      return run;
    }
    EXPECT_EQ(write(in[1], "not end of file\n", 16), 16);
    close(in[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string bind = dir_ + ":/tee";
    std::vector<std::string> args = {NSRUN_BIN, "--bind", bind, "--", TEEBOOT_BIN};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    if (sigchld_ignored) sigaction(SIGCHLD, &ignore, &saved);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, NSRUN_BIN, &actions, nullptr, argv.data(), environ);
    // Back at once: tee-nsrun itself must stay waitable, and teeboot takes a
    // second before it waits for anything.
    if (sigchld_ignored) sigaction(SIGCHLD, &saved, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      ADD_FAILURE() << "cannot start " << NSRUN_BIN;
      return run;
    }

    // End of file once teeboot and every stand-in have closed the pipe.
    FILE* stream = fdopen(out[0], "r");
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&buffer, &size, stream)) > 0) {
      std::string text(buffer, static_cast<size_t>(n));
      if (text.back() == '\n') text.pop_back();
      run.lines.push_back({text, Clock::now()});
    }
    std::free(buffer);
    std::fclose(stream);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = status;
    return run;
  }

  ta_test::ScratchDir scratch_{"teeboot-system"};
  const std::string& dir_ = scratch_.path();
};

// The lines of a run in which all three programs start, then the lines
// about their ends.
std::vector<std::string> all_three_started(const std::vector<std::string>& ends) {
  std::vector<std::string> lines = {
      "tee_init: starting",
      "tee_init: spawned /tee/gantrel",
      "tee_init: gantrel started",
      "tee_init: spawned /tee/taslin",
      "tee_init: taslin started",
      "tee_init: spawned /tee/ormel",
      "tee_init:  ormel started",
  };
  lines.insert(lines.end(), ends.begin(), ends.end());
  return lines;
}

// Every program starts; the children end in the opposite order of their
// start, yet are reported in start order. taslin ends first; ormel can only
// open its FIFO once gantrel has seen taslin's end; gantrel ends once ormel
// has gone.
TEST_F(TeebootSystemTest, FullStartReportsEveryChildInStartOrder) {
  fifo("taslin-gone");
  fifo("ormel-gone");
  stand_in("gantrel",
           "{ readlink /proc/$$/fd/0\n"
           "  if read -r line; then echo \"read: $line\"; else echo 'read: end of file'; fi\n"
           "} > /tee/gantrel-input\n"
           "cat /tee/taslin-gone /tee/ormel-gone\n"
           "kill -KILL $$\n");
  stand_in("taslin", "exec 3> /tee/taslin-gone\nexit 0\n");
  stand_in("ormel", "exec 3> /tee/ormel-gone\nexit 101\n");

  Output run = run_teeboot();

  EXPECT_THAT(run.texts(), ElementsAreArray(all_three_started({
                               "tee_init: /tee/gantrel exited with signal: 9 (SIGKILL)",
                               "tee_init: /tee/taslin exited with exit status: 0",
                               "tee_init: /tee/ormel exited with exit status: 101",
                           })));
  EXPECT_GE(run.gap("tee_init: gantrel started", "tee_init: spawned /tee/taslin"), kPauseAtLeast);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(read_file("gantrel-input"), "/dev/null\nread: end of file\n");
}

TEST_F(TeebootSystemTest, WithoutGantrelNeitherTaStarts) {
  stand_in("taslin", "echo taslin ran\n");
  stand_in("ormel", "echo ormel ran\n");

  Output run = run_teeboot();

  EXPECT_THAT(run.texts(),
              ElementsAreArray({
                  "tee_init: starting",
                  "tee_init: failed to spawn /tee/gantrel: No such file or directory (os error 2)",
                  "tee_init: failed to start gantrel, aborting",
              }));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

// Every wait fails (the children are reaped by the kernel): each started
// child still gets its line, in start order, and teeboot ends normally.
TEST_F(TeebootSystemTest, FailedWaitsAreReportedAndPassed) {
  for (const char* name : {"gantrel", "taslin", "ormel"}) stand_in(name, "exit 0\n");

  Output run = run_teeboot(/*sigchld_ignored=*/true);

  EXPECT_THAT(run.texts(), ElementsAreArray(all_three_started({
                               "tee_init: failed to wait /tee/gantrel: No child processes (os error 10)",
                               "tee_init: failed to wait /tee/taslin: No child processes (os error 10)",
                               "tee_init: failed to wait /tee/ormel: No child processes (os error 10)",
                           })));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

// A TA that cannot be started is reported and skipped: the other one still
// starts after the pause, and only the started children are waited for.
struct TaFailure {
  const char* name;
  const char* missing_ta;  // not there at all
  const char* locked_ta;   // there, but not executable
  std::vector<std::string> lines;
};

void PrintTo(const TaFailure& c, std::ostream* os) { *os << c.name; }

class TaFailureTest : public TeebootSystemTest, public ::testing::WithParamInterface<TaFailure> {};

TEST_P(TaFailureTest, OtherProgramsStillRun) {
  const TaFailure& c = GetParam();
  stand_in("gantrel", "exit 0\n");
  for (const char* ta : {"taslin", "ormel"}) {
    if (std::string(ta) == c.missing_ta) continue;
    stand_in(ta, "exit 0\n", std::string(ta) == c.locked_ta ? 0644 : 0755);
  }

  Output run = run_teeboot();

  EXPECT_THAT(run.texts(), ElementsAreArray(c.lines));
  EXPECT_GE(run.gap("tee_init: gantrel started", c.lines[3]), kPauseAtLeast);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaFailureTest,
    ::testing::Values(
        TaFailure{"NoTaslin", "taslin", "",
                  {
                      "tee_init: starting",
                      "tee_init: spawned /tee/gantrel",
                      "tee_init: gantrel started",
                      "tee_init: failed to spawn /tee/taslin: No such file or directory (os error 2)",
                      "tee_init: failed to start taslin",
                      "tee_init: spawned /tee/ormel",
                      "tee_init:  ormel started",
                      "tee_init: /tee/gantrel exited with exit status: 0",
                      "tee_init: /tee/ormel exited with exit status: 0",
                  }},
        TaFailure{"OrmelNotExecutable", "", "ormel",
                  {
                      "tee_init: starting",
                      "tee_init: spawned /tee/gantrel",
                      "tee_init: gantrel started",
                      "tee_init: spawned /tee/taslin",
                      "tee_init: taslin started",
                      "tee_init: failed to spawn /tee/ormel: Permission denied (os error 13)",
                      "tee_init: failed to start ormel",
                      "tee_init: /tee/gantrel exited with exit status: 0",
                      "tee_init: /tee/taslin exited with exit status: 0",
                  }}),
    [](const ::testing::TestParamInfo<TaFailure>& param) { return std::string(param.param.name); });

}  // namespace
