// Diagnostic output. Every line is written with a single write(2) call and no user-space buffer,
// so lines printed from different worker threads never interleave and never sit in a buffer when
// the process ends.
#pragma once

#include <string_view>

namespace zarvo::util {

// Writes `text` followed by '\n' to standard output.
void print_line(std::string_view text);

// Writes `text` followed by '\n' to standard error.
void print_err_line(std::string_view text);

// Writes `text` as is (no line break added) to standard output / standard error.
void print_raw(std::string_view text);
void print_err_raw(std::string_view text);

}  // namespace zarvo::util
