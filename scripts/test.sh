#!/usr/bin/env bash
# Builds everything (extension modules and C++ tests in one build) and runs every test suite.
# ZARVO_LONG_TESTS=1 (or --long) adds the long tests: the build and smoke test with every supported
# Python instead of the oldest and the newest only, and the wheels (tests/python/test_wheel.py).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
[[ ${1:-} == --long ]] && export ZARVO_LONG_TESTS=1

step() { echo "== $1 (at ${SECONDS} s)"; }

step layers
scripts/check-layers.sh

scripts/install-deps.sh
PYTHON=${PYTHON:-python3}
source scripts/lib/pythons.sh
# The Python versions step below takes the core's objects from this build through the cache.
zarvo_use_ccache

step "build"
"$PYTHON" -m pip install -q --no-build-isolation . -Cbuild-dir=build/ci "${ZARVO_LAUNCHER[@]}" \
  -Ccmake.define.ZARVO_BUILD_TESTS=ON -Ccmake.define.ZARVO_BUILD_PYTHON=ON -Ccmake.define.ZARVO_WERROR=ON \
  -Ccmake.build-type=Release

# The tests below must see the modules just built, not some other copy.
"$PYTHON" -c "import pyzarvo, rkcqf, sys; print('built', pyzarvo.__file__, rkcqf.__file__)"

step "Python versions"
# The modules alone, each in a fresh virtualenv, and scripts/smoke.py.
if [[ ${ZARVO_LONG_TESTS:-} == 1 ]]; then
  scripts/python-versions.sh
else
  scripts/python-versions.sh --ends
fi

step "C++ tests"
ctest --test-dir build/ci --output-on-failure -j2 --timeout 600

step "C++ tests under ThreadSanitizer"
scripts/tsan-tests.sh

step "fuzz smoke runs"
fuzz/run_smoke.sh

step "Python tests"
cd tests/python
"$PYTHON" -m pytest -q -p no:cacheprovider
echo "== done (at ${SECONDS} s)"
