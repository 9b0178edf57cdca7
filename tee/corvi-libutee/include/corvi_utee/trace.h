// Text to the TEE kernel's trace (SYS_TRACE_WRITE). Nothing is added to the
// text: callers end their lines with "\n" themselves.
//
// How a message is split into trace calls:
// - a template without replacement fields ("static text") is one call,
//   whatever its length, also an empty one;
// - otherwise each literal stretch of the template is one write_str call,
//   each argument's rendered text another, and every single fill character
//   of a padded field one write_char call. Nothing is buffered or joined.
// Pieces printed by different threads at once may interleave; a static text
// is never split.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tee/result.h"

namespace corvi_utee {

struct Trace {
  // One trace call with the text's bytes. The kernel's result is not looked at.
  static void write_str(std::string_view text);

  // One trace call with the character's UTF-8 bytes (U+FFFD for a value that
  // is no Unicode scalar value).
  static void write_char(char32_t c);

  // Renders the message into the trace as described above. Returns the
  // formatting error's text when an argument fails to render; what was
  // rendered before it has been written.
  template <class... Args>
  static tee_base::Result<void, std::string> write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    return vwrite_fmt(format, fmt::make_format_args(args...));
  }
  static tee_base::Result<void, std::string> vwrite_fmt(fmt::string_view format, fmt::format_args args);

  // Prints one message; a rendering error is fatal for the calling thread
  // ("failed printing to trace: {}").
  template <class... Args>
  static void _print(fmt::format_string<Args...> format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      print_static(format);
    } else {
      vprint(format, fmt::make_format_args(args...));
    }
  }

 private:
  static void print_static(fmt::string_view text);
  static void vprint(fmt::string_view format, fmt::format_args args);
};

template <class... Args>
void trace_print(fmt::format_string<Args...> format, Args&&... args) {
  Trace::_print(format, std::forward<Args>(args)...);
}

}  // namespace corvi_utee
