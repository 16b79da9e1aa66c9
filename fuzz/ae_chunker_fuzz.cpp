// libFuzzer target: the AE chunker, split versus unsplit (checks/ae_chunker_check.hpp says what
// is checked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checks/ae_chunker_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* failed = zarvo::fuzz_checks::check_ae_chunker(data, size)) {
    std::fprintf(stderr, "ae_chunker_fuzz: %s\n", failed);
    std::abort();
  }
  return 0;
}
