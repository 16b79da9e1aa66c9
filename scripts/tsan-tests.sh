#!/usr/bin/env bash
# The C++ test suites under ThreadSanitizer, in their own build (build/tsan).
#
#   scripts/tsan-tests.sh                       runtime, config, app, service, obo and pipeline suites (CI)
#   ZARVO_LONG_TESTS=1 scripts/tsan-tests.sh    every C++ suite
#
# Any report fails the test that caused it. The only suppressions (tests/tsan.supp) are for code
# outside this project, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/tsan
if [[ "${ZARVO_LONG_TESTS:-0}" == 1 ]]; then
  TARGETS=(all)
  LABELS='_tests$'
else
  # The suites where tasks, timers, streams and the pool run on several threads.
  TARGETS=(runtime_tests config_tests app_tests service_tests obo_tests pipeline_tests)
  LABELS='^(runtime|config|app|service|obo|pipeline)_tests$'
fi

# -O1 -g1: ThreadSanitizer's reports keep their file and line, and the build takes about half the
# time of -O2 -g.
cmake -G Ninja -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZARVO_SANITIZE=thread -DZARVO_WERROR=ON \
  -DZARVO_BUILD_PYTHON=OFF -DZARVO_BUILD_TESTS=ON >/dev/null
ninja -C "$BUILD" -j2 "${TARGETS[@]}"

export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir "$BUILD" -L "$LABELS" --output-on-failure -j2 --timeout 600
