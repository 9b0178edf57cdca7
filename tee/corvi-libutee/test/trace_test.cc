/*
 * Checks how formatted trace output is cut into kernel calls, and what happens when the kernel or
 * a formatter fails. Each test installs a ScriptedKernel before it prints, since the kernel in
 * place at the time of the call is the one that records the text. Expected values are lists with
 * one string per trace call, so they fix the call boundaries as well as the joined text. Failures
 * that end the process run in a child process and are judged by exit status and standard error.
 */
#include "corvi_utee/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvi_utee/testing/scripted_kernel.h"

namespace corvi_utee {
namespace {

using testing::Reply;
using testing::ScriptedKernel;
using Pieces = std::vector<std::string>;

struct NotRenderable {};

}  // namespace
}  // namespace corvi_utee

// A specialization of an fmt template cannot be declared inside corvi_utee, so both namespaces
// close before it and reopen after. The inherited parse accepts "{}", so the format string passes
// its compile-time check and the failure comes only at rendering.
template <>
struct fmt::formatter<corvi_utee::NotRenderable> : fmt::formatter<std::string_view> {
  auto format(const corvi_utee::NotRenderable&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw fmt::format_error("argument refused");
  }
};

namespace corvi_utee {
namespace {

struct SplitCase {
  const char* name;
  // A closure lets each case keep its own argument types and a format string checked at compile
  // time.
  std::function<void()> print;
  Pieces expected;
};

TEST(Trace, SplitsMessagesIntoCalls) {
  // Declared before the table because one closure captures it by reference.
  const std::string long_text(5000, 'L');
  // Padding shows the counting best: centring "ab" in width 5 leaves 3 fills, 1 before and 2
  // after, each its own call, while a multi-byte fill still counts as one character.
  const std::vector<SplitCase> cases = {
      {"static line is one call", [] { Trace::_print("[+] TA open session\n"); }, {"[+] TA open session\n"}},
      {"empty static text is one call of length 0", [] { Trace::_print(""); }, {""}},
      {"long static text is never split", [&] { Trace::_print(fmt::runtime(long_text)); }, {long_text}},
      {"escaped braces stay one static text", [] { Trace::_print("a{{b}}c"); }, {"a{b}c"}},
      {"literal, argument, literal", [] { Trace::_print("box: {}\n", "alpha"); }, {"box: ", "alpha", "\n"}},
      {"escapes join their literal stretch", [] { Trace::_print("{{{}}}!", 7); }, {"{", "7", "}!"}},
      {"empty literal stretches are skipped", [] { Trace::_print("{}{}", 1, 2); }, {"1", "2"}},
      {"empty text argument is still a call", [] { Trace::_print("[{}]", ""); }, {"[", "", "]"}},
      {"negative number is one stretch", [] { Trace::_print("{}", -42); }, {"-42"}},
      {"zero-padded hex: each fill character a call",
       [] { Trace::_print("0x{:08x}", 0x655u); },
       {"0x", "0", "0", "0", "0", "0", "655"}},
      {"param-types mismatch line",
       [] {
         // 0x655 has 3 digits, so width 8 adds 5 single "0" calls; 0x12345678 already fills the
         // width and stays one piece.
         Trace::_print("TA Taslin: cmd '{}' param types 不匹配，期望 0x{:08x}，实际 0x{:08x}\n", 3u,
                       0x00000655u, 0x12345678u);
       },
       {"TA Taslin: cmd '", "3", "' param types 不匹配，期望 0x", "0", "0", "0", "0", "0", "655",
        "，实际 0x", "12345678", "\n"}},
      {"zero padding goes after the sign", [] { Trace::_print("{:05}", -42); }, {"-", "0", "0", "42"}},
      {"zero padding goes after the base prefix", [] { Trace::_print("{:#06x}", 0xabu); },
       {"0x", "0", "0", "ab"}},
      {"right-aligned number", [] { Trace::_print("{:4}", 7); }, {" ", " ", " ", "7"}},
      {"left-aligned text by default", [] { Trace::_print("{:4}|", "ab"); }, {"ab", " ", " ", "|"}},
      {"centred with a multi-byte fill", [] { Trace::_print("{:·^5}", "ab"); }, {"·", "ab", "·", "·"}},
      {"dynamic width", [] { Trace::_print("{:>{}}", "x", 3); }, {" ", " ", "x"}},
      {"explicit argument ids", [] { Trace::_print("{1}-{0}", "a", "b"); }, {"b", "-", "a"}},
      {"precision without width is one stretch", [] { Trace::_print("{:.2f}", 3.14159); }, {"3.14"}},
      {"width not wider than the text adds nothing", [] { Trace::_print("{:2}", "abc"); }, {"abc"}},
      {"infinity keeps blank padding", [] { Trace::_print("{:06}", 1.0 / 0.0); }, {" ", " ", " ", "inf"}},
  };
  for (const SplitCase& c : cases) {
    // A fresh kernel for each case starts with no recorded calls; it is uninstalled at the end of
    // the iteration, before the next is built.
    ScriptedKernel kernel;
    c.print();
    EXPECT_EQ(kernel.trace_pieces(), c.expected) << c.name;
  }
}

TEST(Trace, CallPassesTextAddressAndLength) {
  ScriptedKernel kernel;
  const std::string text = "[+] TA open session\n";
  Trace::write_str(text);
  const auto calls = kernel.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].number, 0x1f5u);
  // Equal addresses show that the caller's own bytes reach the kernel, not a copy.
  EXPECT_EQ(calls[0].args[0], reinterpret_cast<uintptr_t>(text.data()));
  EXPECT_EQ(calls[0].args[1], 20u);
}

TEST(Trace, WriteCharEncodesUtf8InOneCall) {
  const struct {
    char32_t c;
    std::string bytes;
  } cases[] = {
      {U'A', "A"},
      {U'\u00e9', "\xc3\xa9"},
      {U'\u4e0d', "\xe4\xb8\x8d"},
      {U'\U0001F600', "\xf0\x9f\x98\x80"},
      {char32_t{0xD800}, "\xef\xbf\xbd"},    // surrogate: no scalar value
      {char32_t{0x110000}, "\xef\xbf\xbd"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    ScriptedKernel kernel;
    Trace::write_char(c.c);
    // The cast makes a failure print the code point as a number.
    EXPECT_EQ(kernel.trace_pieces(), Pieces{c.bytes}) << static_cast<uint32_t>(c.c);
  }
}

TEST(Trace, KernelFailureIsIgnored) {
  ScriptedKernel kernel;
  // A default reply, unlike a queued one, is not used up, so every trace call here fails.
  kernel.set_default(SYS_TRACE_WRITE, 0xFFFF0000);
  Trace::_print("a{}b", 1);
  Trace::_print("no newline");
  EXPECT_EQ(kernel.trace_pieces(), (Pieces{"a", "1", "b", "no newline"}));
}

TEST(Trace, WriteFmtReportsArgumentFailure) {
  ScriptedKernel kernel;
  auto written = Trace::write_fmt("before {} after", NotRenderable{});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "argument refused");
  // The literal before the failing argument has already been sent and is not taken back; " after"
  // is never reached.
  EXPECT_EQ(kernel.trace_pieces(), Pieces{"before "});
}

using TraceDeathTest = ::testing::Test;

TEST(TraceDeathTest, RenderingFailureIsFatal) {
  const struct {
    const char* name;
    std::function<void()> print;
    const char* message;
  } cases[] = {
      {"formatter throws", [] { Trace::_print("x {}", NotRenderable{}); },
       "failed printing to trace: argument refused"},
      {"negative dynamic width", [] { Trace::_print(fmt::runtime("{:{}}"), 5, -1); },
       "failed printing to trace: negative width"},
      {"missing argument", [] { Trace::_print(fmt::runtime("{} {}"), 1); },
       "failed printing to trace: argument not found"},
      {"unclosed field in static text", [] { Trace::_print(fmt::runtime("oops {")); },
       "failed printing to trace: invalid format string"},
  };
  for (const auto& c : cases) {
    // The kernel is built inside the statement, so it is installed only in the child process. The
    // message is matched as a regular expression against the child's standard error.
    EXPECT_EXIT(
        {
          ScriptedKernel kernel;
          c.print();
        },
        ::testing::ExitedWithCode(101), c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace corvi_utee
