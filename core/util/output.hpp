// Diagnostic output. Every line is written with a single write(2) call and no user-space buffer,
// so lines printed from different worker threads never interleave and never sit in a buffer when
// the process ends.
//
// An embedding layer may install a sink that receives every piece of output instead (the Python
// modules do, to route diagnostics to stderr, to `logging` or nowhere). The sink is called on the
// printing thread and must not block for long.
#pragma once

#include <string_view>

namespace zarvo::util {

// The standard stream a piece of output is meant for.
enum class Stream { out, err };

// Which part of the system printed it: the fingerprint index (filter core and its wrapper) or
// anything else.
enum class Origin { general, index };

// Receives `text` exactly as printed (print_line's text includes its '\n').
using Sink = void (*)(Stream stream, Origin origin, std::string_view text);

// Installs `sink` for all later output; nullptr restores the direct writes.
void set_sink(Sink sink);

// Writes `text` as is to the standard stream, bypassing any sink (for sinks that fall back).
void write_to(Stream stream, std::string_view text);

// Writes `text` followed by '\n' to standard output.
void print_line(std::string_view text);

// Writes `text` followed by '\n' to standard error.
void print_err_line(std::string_view text);

// Writes `text` as is (no line break added) to standard output / standard error.
void print_raw(std::string_view text, Origin origin = Origin::general);
void print_err_raw(std::string_view text, Origin origin = Origin::general);

}  // namespace zarvo::util
