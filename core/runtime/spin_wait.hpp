// Waiting a moment for another thread that is already at work on something short: spinning costs
// less than sleeping and being woken.
#pragma once

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zarvo::runtime {

// One round of a spin: lets the other hyperthread of the core run meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until `done()`; after the first 64 rounds every round also gives the CPU to any thread
// that has work.
template <class Done>
void spin_until(Done&& done) {
  for (unsigned spins = 0; !done(); ++spins) {
    cpu_relax();
    if (spins >= 64) std::this_thread::yield();
  }
}

}  // namespace zarvo::runtime
