// Text for the process's standard output: whole messages, float and key-list formatting.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace runtime {

// Writes the whole text to file descriptor 1 in one piece (retrying short writes).
void print(std::string_view text);
// Same, to file descriptor 2.
void print_error(std::string_view text);

// Shortest plain decimal that reads back to the same value; never an exponent.
void append_real(std::string& out, double value);
std::string format_real(double value);

// ["a", "b\"c"]: quoted, with backslash escapes for quotes, backslashes and control characters.
void append_quoted_list(std::string& out, std::span<const std::string_view> items);

}  // namespace runtime
