// Console output written straight to the file descriptors, bypassing any buffering.
#include "runtime/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

namespace runtime {

namespace {
// Sends text with direct write calls, going on after a partial write or an interrupting signal;
// any other error drops the rest, and callers are not told. The formatting functions are separate
// from this: they only append to or return a string, which the caller may then print.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing useful can be done about a closed stdout
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void print(std::string_view text) { write_all(1, text); }
void print_error(std::string_view text) { write_all(2, text); }

void append_real(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[400];  // longest fixed form: 5e-324 needs 326 characters
  // Without a precision argument, to_chars gives the fewest digits that read back exactly,
  // whatever the locale. It writes no terminating null, hence the append up to result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

std::string format_real(double value) {
  std::string out;
  append_real(out, value);
  return out;
}

void append_quoted_list(std::string& out, std::span<const std::string_view> items) {
  static const char hex[] = "0123456789abcdef";
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    std::string_view s = items[i];
    for (size_t k = 0; k < s.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      unsigned code = c;
      size_t width = 1;
      // C1 controls arrive as the two bytes C2 80..9F in UTF-8.
      if (c == 0xC2 && k + 1 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[k + 1]);
        if (d >= 0x80 && d <= 0x9F) code = d, width = 2;
      }
      if (code == '"' || code == '\\') {
        out += '\\';
        out += static_cast<char>(code);
      } else if (code == '\n') {
        out += "\\n";
      } else if (code == '\r') {
        out += "\\r";
      } else if (code == '\t') {
        out += "\\t";
      } else if (code < 0x20 || code == 0x7F || width == 2) {
        out += "\\u00";
        out += hex[code >> 4];
        out += hex[code & 15];
      } else {
        // Other bytes pass unchanged, which keeps multi-byte UTF-8 characters whole.
        out += static_cast<char>(c);
      }
      k += width - 1;
    }
    out += '"';
  }
  out += ']';
}

}  // namespace runtime
