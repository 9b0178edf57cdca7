// Trace output. The template is walked here, so that each literal stretch
// and each argument reaches the trace as a call of its own; fmt renders the
// arguments, one replacement field at a time.
#include "corvi_utee/trace.h"

#include <exception>

#include "corvi_utee/syscall.h"
#include "tee/fatal.h"

namespace corvi_utee {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode_utf8(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = utf8_length(lead);
  if (n == 1 || s.size() < n) return lead;
  char32_t c = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

using FieldResult = tee_base::Result<void, std::string>;

// The parts of a standard format spec that padding is made of.
struct Padding {
  bool has_width = false;
  std::string_view fill = " ";
  char align = 0;     // '<', '>', '^' or none
  bool zero = false;  // sign-aware zero padding
  std::string without_padding;  // the spec with fill, align, '0' and width removed
};

Padding parse_padding(std::string_view spec) {
  Padding p;
  size_t pos = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  if (!spec.empty()) {
    const size_t fill_length = utf8_length(static_cast<unsigned char>(spec[0]));
    if (spec.size() > fill_length && is_align(spec[fill_length])) {
      p.fill = spec.substr(0, fill_length);
      p.align = spec[fill_length];
      pos = fill_length + 1;
    } else if (is_align(spec[0])) {
      p.align = spec[0];
      pos = 1;
    }
  }
  const size_t flags_start = pos;
  if (pos < spec.size() && (spec[pos] == '+' || spec[pos] == '-' || spec[pos] == ' ')) ++pos;
  if (pos < spec.size() && spec[pos] == '#') ++pos;
  p.without_padding = spec.substr(flags_start, pos - flags_start);
  if (pos < spec.size() && spec[pos] == '0') {
    p.zero = true;
    ++pos;
  }
  const size_t width_start = pos;
  if (pos < spec.size() && spec[pos] == '{') {
    pos = spec.find('}', pos) + 1;
  } else {
    while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') ++pos;
  }
  p.has_width = pos > width_start;
  p.without_padding += spec.substr(pos);
  return p;
}

// Writes `count` fill characters, one call each.
void write_fill(char32_t fill, size_t count) {
  for (size_t i = 0; i < count; ++i) Trace::write_char(fill);
}

bool is_run(std::string_view s, std::string_view unit, size_t count) {
  if (s.size() != unit.size() * count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (s.substr(i * unit.size(), unit.size()) != unit) return false;
  }
  return true;
}

// Writes a padded field: `padded` is fmt's full rendering, `content` the
// rendering without padding. The fill characters are found by where the
// content sits inside the padded text; a layout that cannot be told apart
// goes out as one piece, so the bytes are always fmt's.
void write_padded(std::string_view padded, std::string_view content, const Padding& spec) {
  if (padded.size() <= content.size()) {
    Trace::write_str(padded);
    return;
  }
  const size_t extra = padded.size() - content.size();
  // Infinity and NaN are padded with blanks even when zeros were asked for.
  const std::string_view fills[] = {spec.zero && spec.align == 0 ? "0" : spec.fill, " "};
  for (std::string_view fill : fills) {
    if (extra % fill.size() != 0) continue;
    const size_t n = extra / fill.size();
    const char32_t fill_char = decode_utf8(fill);
    const auto try_split = [&](size_t before) {
      const size_t before_bytes = before * fill.size();
      if (!is_run(padded.substr(0, before_bytes), fill, before) ||
          padded.substr(before_bytes, content.size()) != content ||
          !is_run(padded.substr(before_bytes + content.size()), fill, n - before)) {
        return false;
      }
      write_fill(fill_char, before);
      Trace::write_str(content);
      write_fill(fill_char, n - before);
      return true;
    };
    if (spec.zero && spec.align == 0 && fill == "0") {
      // Zeros go between the sign or base prefix and the digits.
      size_t prefix = 0;
      if (!content.empty() && (content[0] == '+' || content[0] == '-' || content[0] == ' ')) prefix = 1;
      const std::string_view rest = content.substr(prefix);
      if (rest.starts_with("0x") || rest.starts_with("0X") || rest.starts_with("0b") ||
          rest.starts_with("0B")) {
        prefix += 2;
      }
      if (padded.substr(0, prefix) == content.substr(0, prefix) &&
          is_run(padded.substr(prefix, n), "0", n) && padded.substr(prefix + n) == content.substr(prefix)) {
        if (prefix > 0) Trace::write_str(content.substr(0, prefix));
        write_fill(fill_char, n);
        Trace::write_str(content.substr(prefix));
        return;
      }
      continue;
    }
    switch (spec.align) {
      case '<':
        if (try_split(0)) return;
        break;
      case '^':
        if (try_split(n / 2)) return;
        break;
      case '>':
        if (try_split(n)) return;
        break;
      default:  // fmt's own choice by type; both fit only when the bytes are the same
        if (try_split(n) || try_split(0)) return;
    }
  }
  Trace::write_str(padded);
}

std::string render(std::string_view field, fmt::format_args args) {
  return fmt::vformat(fmt::string_view(field.data(), field.size()), args);
}

// Renders one replacement field ("id:spec" without the braces) and writes it.
FieldResult write_field(std::string_view field, fmt::format_args args, int& next_auto_id) {
  const size_t colon = field.find(':');
  std::string id(field.substr(0, colon));
  if (id.empty()) id = std::to_string(next_auto_id++);
  // Nested width and precision fields get explicit ids too, so that each
  // field renders on its own with the arguments of the whole message.
  std::string spec;
  if (colon != std::string_view::npos) {
    const std::string_view raw = field.substr(colon + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      spec += raw[i];
      if (raw[i] == '{' && i + 1 < raw.size() && raw[i + 1] == '}') spec += std::to_string(next_auto_id++);
    }
  }
  std::string padded;
  try {
    padded = render(spec.empty() ? "{" + id + "}" : "{" + id + ":" + spec + "}", args);
  } catch (const std::exception& e) {
    return tee_base::err(std::string(e.what()));
  } catch (...) {
    return tee_base::err(std::string("unknown error"));
  }
  const Padding padding = parse_padding(spec);
  if (!padding.has_width) {
    Trace::write_str(padded);
    return {};
  }
  std::string content;
  try {
    content = render(padding.without_padding.empty() ? "{" + id + "}"
                                                     : "{" + id + ":" + padding.without_padding + "}",
                     args);
  } catch (...) {
    // A formatter of its own spec language: keep its rendering whole.
    Trace::write_str(padded);
    return {};
  }
  write_padded(padded, content, padding);
  return {};
}

}  // namespace

void Trace::write_str(std::string_view text) { issue(TraceWriteCall{text.data(), text.size()}); }

void Trace::write_char(char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  char bytes[4];
  size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  write_str(std::string_view(bytes, n));
}

tee_base::Result<void, std::string> Trace::vwrite_fmt(fmt::string_view format_text, fmt::format_args args) {
  const std::string_view format(format_text.data(), format_text.size());
  std::string literal;
  const auto flush_literal = [&] {
    if (!literal.empty()) write_str(literal);
    literal.clear();
  };
  int next_auto_id = 0;
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      literal += c;  // an escaped brace belongs to the literal stretch
      i += 2;
      continue;
    }
    if (c == '}') return tee_base::err(std::string("unmatched '}' in format string"));
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    // A replacement field; its spec may hold one level of nested fields.
    size_t end = i + 1;
    for (int depth = 0; end < format.size(); ++end) {
      if (format[end] == '{') {
        ++depth;
      } else if (format[end] == '}') {
        if (depth == 0) break;
        --depth;
      }
    }
    if (end == format.size()) return tee_base::err(std::string("invalid format string"));
    flush_literal();
    TEE_TRY(write_field(format.substr(i + 1, end - i - 1), args, next_auto_id));
    i = end + 1;
  }
  flush_literal();
  return {};
}

void Trace::print_static(fmt::string_view text_view) {
  const std::string_view text(text_view.data(), text_view.size());
  if (text.find_first_of("{}") == std::string_view::npos) {
    write_str(text);
    return;
  }
  // Escaped braces only: still one static text.
  std::string unescaped;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '}') {
      if (i + 1 >= text.size() || text[i + 1] != c) {
        vprint(text_view, {});  // a field without an argument: reports the error
        return;
      }
      ++i;
    }
    unescaped += c;
  }
  write_str(unescaped);
}

void Trace::vprint(fmt::string_view format, fmt::format_args args) {
  auto written = vwrite_fmt(format, args);
  if (!written) tee_base::fatalf("failed printing to trace: {}", written.error());
}

}  // namespace corvi_utee
