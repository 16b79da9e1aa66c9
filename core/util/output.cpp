#include "util/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarvo::util {
namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed diagnostic
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_all(fd, line);
}

}  // namespace

void print_line(std::string_view text) { write_line(STDOUT_FILENO, text); }
void print_err_line(std::string_view text) { write_line(STDERR_FILENO, text); }
void print_raw(std::string_view text) { write_all(STDOUT_FILENO, text); }
void print_err_raw(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace zarvo::util
