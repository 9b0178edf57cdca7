#include "teeboot/child.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace teeboot {
namespace {

class ChildTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  ta_test::ScratchDir scratch_{"teeboot-child"};
  const std::string& dir_ = scratch_.path();
};

TEST_F(ChildTest, ProgramsThatCannotBeExecutedFailTheStart) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file; "/": a folder
    mode_t mode;
    const char* text;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, "No such file or directory (os error 2)"},
      {"not-executable", "#!/bin/sh\nexit 0\n", 0644, "Permission denied (os error 13)"},
      {"folder", "/", 0755, "Permission denied (os error 13)"},
      {"wrong-format", "this is no program\n", 0755, "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    std::string path = dir_ + "/" + c.name;
    if (c.content && std::string(c.content) == "/") {
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
    } else if (c.content) {
      write_file(c.name, c.content, c.mode);
    }
    tee_base::IoResult<Child> child = Child::start(path);
    ASSERT_FALSE(child.ok()) << c.name;
    EXPECT_EQ(child.error().to_string(), c.text) << c.name;
    // The failed start leaves no child behind to be waited for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
  }
}

// Runs the program to its end from a parent in a state the child must not
// inherit (SIGUSR1 blocked, SIGPIPE ignored, standard input a pipe with a
// line waiting) and with a variable it must inherit; returns what the child
// wrote to standard output.
std::string run_from_untidy_parent(const std::string& program) {
  int input[2];
  EXPECT_EQ(pipe(input), 0);
  EXPECT_EQ(write(input[1], "inherited\n", 10), 10);
  close(input[1]);
  int saved_stdin = dup(STDIN_FILENO);
  dup2(input[0], STDIN_FILENO);
  close(input[0]);
  EXPECT_EQ(setenv("TEEBOOT_PROBE", "carried", 1), 0);
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  EXPECT_EQ(sigprocmask(SIG_BLOCK, &blocked, &saved), 0);
  auto saved_pipe = signal(SIGPIPE, SIG_IGN);

  ::testing::internal::CaptureStdout();
  tee_base::IoResult<Child> child = Child::start(program);
  signal(SIGPIPE, saved_pipe);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  unsetenv("TEEBOOT_PROBE");
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  if (child) {
    tee_base::IoResult<ExitStatus> status = child->wait();
    EXPECT_TRUE(status.ok());
    if (status) {
      EXPECT_EQ(status->to_string(), "exit status: 0");
    }
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(child.ok()) << child.error().to_string();
  return out;
}

// The hex mask of one "SigXxx:" line of /proc/<pid>/status.
unsigned long long signal_mask(const std::string& status, const std::string& field) {
  std::string::size_type at = status.find("\n" + field + ":\t");
  EXPECT_NE(at, std::string::npos) << field << " in " << status;
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
}

// The program itself must see the signal state, not a shell (which clears
// its mask at start), so the probe is cat run straight from the #! line.
TEST_F(ChildTest, ChildStartsWithNoBlockedSignalAndDefaultSigpipe) {
  std::string probe = write_file("signals", "#!/bin/cat /proc/self/status\n", 0755);
  std::string status = run_from_untidy_parent(probe);
  EXPECT_EQ(signal_mask(status, "SigBlk"), 0U) << status;
  // Other ignored signals carry over; SIGPIPE must not.
  EXPECT_EQ(signal_mask(status, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0U) << status;
}

TEST_F(ChildTest, ChildReadsNullInputAndKeepsEnvironmentAndFolder) {
  std::string probe = write_file("context",
                                 "#!/bin/sh\n"
                                 "echo \"arg0=$0 args=$#\"\n"
                                 "echo \"env=$TEEBOOT_PROBE pwd=$(pwd)\"\n"
                                 "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                                 "if read -r line; then echo \"read=$line\"; else echo read=eof; fi\n",
                                 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(run_from_untidy_parent(probe), "arg0=" + probe + " args=0\n"
                                           "env=carried pwd=" + cwd + "\n"
                                           "stdin=/dev/null\n"
                                           "read=eof\n");
}

TEST_F(ChildTest, WaitReportsHowTheChildEnded) {
  std::string program = write_file("ends", "#!/bin/sh\nkill -KILL $$\n", 0755);
  tee_base::IoResult<Child> child = Child::start(program);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  tee_base::IoResult<ExitStatus> status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");

  // Once reaped, the child is gone: a second wait is a failure of the wait.
  tee_base::IoResult<ExitStatus> again = child->wait();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "No child processes (os error 10)");
}

TEST_F(ChildTest, SpawnAppReportsTheStart) {
  std::string program = write_file("quiet", "#!/bin/sh\nexit 3\n", 0755);
  std::string missing = dir_ + "/missing";

  ::testing::internal::CaptureStdout();
  std::optional<Child> started = spawn_app(program);
  std::optional<Child> failed = spawn_app(missing);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(out, "tee_init: spawned " + program + "\n" +
                     "tee_init: failed to spawn " + missing +
                     ": No such file or directory (os error 2)\n");
  tee_base::IoResult<ExitStatus> status = started->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->to_string(), "exit status: 3");
}

}  // namespace
}  // namespace teeboot
