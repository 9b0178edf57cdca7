// Console output shared by every program: standard output is line-buffered
// and each line is written whole under one process-wide lock, so lines of
// different threads never mix; standard error is unbuffered.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tee_base {

// Once at the start of main: ignore SIGPIPE (a write to a peer that has gone
// fails on that connection instead of ending the process) and make standard
// output line-buffered even when it is no terminal.
void init_process();

// Writes text and a line feed to standard output as one whole line.
void print_line(std::string_view text);
// The same on standard error.
void eprint_line(std::string_view text);

template <class... Args>
void println(fmt::format_string<Args...> format, Args&&... args) {
  print_line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void eprintln(fmt::format_string<Args...> format, Args&&... args) {
  eprint_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tee_base
