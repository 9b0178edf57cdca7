/*
 * Both streams share one path: the text and its line feed are joined in a local string first, then
 * written and flushed under a single lock, so formatting and allocation never hold up other
 * threads.
 */
#include "tee/console.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

namespace tee_base {
namespace {

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(console_lock());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void init_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // The C standard allows setvbuf only before any other operation on the stream, so this must run
  // before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void print_line(std::string_view text) { write_line(stdout, text); }

void eprint_line(std::string_view text) { write_line(stderr, text); }

}  // namespace tee_base
