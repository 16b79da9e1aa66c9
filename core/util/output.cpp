/*
 * Sends diagnostic text either to an installed sink function or straight to file descriptors 1 and
 * 2. The sink pointer is a single atomic, stored with release and loaded with acquire on each
 * emit, so set_sink may run while other threads print. Line printers join the text and its '\n'
 * into one string before emitting.
 */
#include "util/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zarvo::util {
namespace {

std::atomic<Sink> g_sink{nullptr};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried, while any other error drops the rest of the text.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed diagnostic
    }
    // A partial write advances past the bytes written and loops on the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(Stream stream, Origin origin, std::string_view text) {
  if (Sink sink = g_sink.load(std::memory_order_acquire))
    sink(stream, origin, text);
  else
    write_to(stream, text);
}

void emit_line(Stream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  emit(stream, Origin::general, line);
}

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

void write_to(Stream stream, std::string_view text) {
  write_all(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

void print_line(std::string_view text) { emit_line(Stream::out, text); }
void print_err_line(std::string_view text) { emit_line(Stream::err, text); }
void print_raw(std::string_view text, Origin origin) { emit(Stream::out, origin, text); }
void print_err_raw(std::string_view text, Origin origin) { emit(Stream::err, origin, text); }

}  // namespace zarvo::util
