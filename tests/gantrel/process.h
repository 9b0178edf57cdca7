// A child process for the system tests: standard input from /dev/null,
// standard output and standard error captured line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gantrel_test {

enum class Stream { Out, Err };

class Process {
 public:
  // Starts argv[0] with `env` added to the environment ("NAME=value").
  Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child if it still runs.
  ~Process();

  // Waits until a line equal to `line` has appeared on the stream; false when
  // the stream ends first or `limit` passes (a guard against a hang, not a
  // measure of speed).
  bool wait_for_line(Stream stream, const std::string& line,
                     std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits until the stream holds at least `count` lines.
  bool wait_for_lines(Stream stream, size_t count,
                      std::chrono::seconds limit = std::chrono::seconds(20));
  std::vector<std::string> lines(Stream stream) const;

  // Waits for the child to end on its own; its exit status, or 128 + signal.
  int wait();
  // SIGKILL, then wait; returns at once when it has ended already.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void collect(int fd, Stream stream);

  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace gantrel_test
