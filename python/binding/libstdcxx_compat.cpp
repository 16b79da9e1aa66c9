// Keeps pyzarvo loadable with the libstdc++ of GCC 11 (GLIBCXX_3.4.29, as on glibc 2.34 systems
// such as RHEL 9 and its rebuilds), so that its wheel can carry the manylinux_2_34 tag although it
// is built with GCC 12.
//
// GCC 12 gave std::condition_variable::wait(unique_lock<mutex>&) a new symbol version,
// GLIBCXX_3.4.30, because it stopped being noexcept: a thread cancelled with pthread_cancel while
// waiting now unwinds instead of terminating. Nothing here cancels threads, so the older version,
// GLIBCXX_3.4.11, which every libstdc++ since GCC 4.3 still exports, does the same for us. The
// link wraps every reference (-Wl,--wrap, python/CMakeLists.txt) and this forwards it there.
#include <condition_variable>
#include <mutex>

__asm__(".symver zarvo_condition_variable_wait_3_4_11,"
        "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.11");
extern "C" void zarvo_condition_variable_wait_3_4_11(std::condition_variable* cv,
                                                     std::unique_lock<std::mutex>* lock);

extern "C" __attribute__((visibility("hidden"))) void
__wrap__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(std::condition_variable* cv,
                                                                 std::unique_lock<std::mutex>* lock) {
  zarvo_condition_variable_wait_3_4_11(cv, lock);
}
