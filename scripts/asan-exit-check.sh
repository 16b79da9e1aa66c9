#!/usr/bin/env bash
# The process-exit checks under AddressSanitizer and UBSan (long form, not part of CI): builds the
# extension modules with both sanitizers into their own virtual environment, then runs the
# exit-with-work-in-flight tests with that interpreter, libasan preloaded.
#
#   scripts/asan-exit-check.sh [RUNS]      (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-100}
VENV=$(realpath -m "${ZARVO_ASAN_VENV:-build/asan-venv}")
PYTHON=${PYTHON:-python3}

[[ -x "$VENV/bin/python" ]] || "$PYTHON" -m venv --system-site-packages "$VENV"
"$VENV/bin/python" -m pip install -q --no-build-isolation . -Cbuild-dir=build/asan-py \
  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.ZARVO_SANITIZE=address,undefined

# The database for the OBO variant starts before the sanitizer runtime is preloaded (the server
# does not run under it); the tests find it through the PGTEST_* variables.
if [[ -z "${PGTEST_HOST:-}" ]]; then
  eval "$(scripts/pg-test-server.sh start --load-sql sql/obo_reference.sql)"
  trap 'eval "$PGTEST_STOP"' EXIT
fi

# The interpreter itself is not instrumented: preload the runtime, and keep the leak checker off
# (objects left to the process's end on purpose are not leaks).
export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=99"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=98"
export ZARVO_EXIT_RUNS="$RUNS" ZARVO_EXIT_SECONDS=${ZARVO_EXIT_SECONDS:-4}
cd tests/python
"$VENV/bin/python" -m pytest -q -p no:cacheprovider test_process_lifetime.py -k exit
