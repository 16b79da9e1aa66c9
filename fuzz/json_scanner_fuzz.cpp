// libFuzzer target: the JSON stage fed in pieces of varying size (checks/json_scanner_check.hpp
// says what is checked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks/json_scanner_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failed = zarvo::fuzz_checks::check_json_scanner(data, size)) {
    std::fprintf(stderr, "json_scanner_fuzz: %s\n", failed);
    std::abort();
  }
  return 0;
}
