/*
 * Runs a child and collects its two output streams as lists of lines. One reader thread for each
 * stream appends under the shared lock and signals the condition variable on which the waiting
 * methods sleep. Reaping the child also joins the readers, so after wait or kill the lists are
 * complete.
 */
#include "process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "child_process.h"

namespace gantrel_test {

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  const ta_test::SpawnedChild child = ta_test::spawn_child(argv, env);
  if (child.pid < 0) throw std::runtime_error("could not start " + argv.at(0));
  pid_ = child.pid;
  out_reader_ = std::thread([this, fd = child.out] { collect(fd, Stream::Out); });
  err_reader_ = std::thread([this, fd = child.err] { collect(fd, Stream::Err); });
}

Process::~Process() {
  kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Reads may split lines anywhere: "ab\ncd" and then "e\n" give "ab" and "cde". An unfinished last
// line is kept when the stream ends.
void Process::collect(int fd, Stream stream) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    std::lock_guard guard(lock_);
    while ((newline = pending.find('\n')) != std::string::npos) {
      (stream == Stream::Out ? out_ : err_).push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard guard(lock_);
  if (!pending.empty()) (stream == Stream::Out ? out_ : err_).push_back(pending);
  (stream == Stream::Out ? out_closed_ : err_closed_) = true;
  changed_.notify_all();
}

bool Process::wait_for_line(Stream stream, const std::string& line, std::chrono::seconds limit) {
  std::unique_lock guard(lock_);
  const auto& lines = stream == Stream::Out ? out_ : err_;
  const bool& closed = stream == Stream::Out ? out_closed_ : err_closed_;
  // Lines already collected count too, so calling late misses nothing. The second search tells a
  // match from a closed stream or a timeout.
  return changed_.wait_for(guard, limit, [&] {
    return closed || std::find(lines.begin(), lines.end(), line) != lines.end();
  }) && std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Process::wait_for_lines(Stream stream, size_t count, std::chrono::seconds limit) {
  std::unique_lock guard(lock_);
  const auto& lines = stream == Stream::Out ? out_ : err_;
  const bool& closed = stream == Stream::Out ? out_closed_ : err_closed_;
  return changed_.wait_for(guard, limit, [&] { return closed || lines.size() >= count; }) &&
         lines.size() >= count;
}

std::vector<std::string> Process::lines(Stream stream) const {
  std::lock_guard guard(lock_);
  return stream == Stream::Out ? out_ : err_;
}

int Process::wait() {
  // A status of -1 means not reaped yet; waitpid must succeed just once, so later calls return the
  // stored value.
  if (status_ >= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

void Process::kill() {
  // Once reaped, the process id may belong to another process, so it must not be signalled again.
  if (pid_ <= 0 || status_ >= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace gantrel_test
