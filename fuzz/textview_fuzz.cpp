// libFuzzer target: the guard's text view over hostile JSON bodies and event streams
// (checks/textview_check.hpp says what is checked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks/textview_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failed = zarvo::fuzz_checks::check_textview(data, size)) {
    std::fprintf(stderr, "textview_fuzz: %s\n", failed);
    std::abort();
  }
  return 0;
}
