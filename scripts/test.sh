#!/usr/bin/env bash
# Builds everything (extension modules and C++ tests in one build) and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== layers"
scripts/check-layers.sh

scripts/install-deps.sh
PYTHON=${PYTHON:-python3}

echo "== build"
"$PYTHON" -m pip install -q --no-build-isolation . -Cbuild-dir=build/ci \
  -Ccmake.define.ZARVO_BUILD_TESTS=ON -Ccmake.define.ZARVO_BUILD_PYTHON=ON -Ccmake.define.ZARVO_WERROR=ON \
  -Ccmake.build-type=Release

# The tests below must see the modules just built, not some other copy.
"$PYTHON" -c "import pyzarvo, rkcqf, sys; print('built', pyzarvo.__file__, rkcqf.__file__)"

echo "== C++ tests"
ctest --test-dir build/ci --output-on-failure -j2 --timeout 600

echo "== C++ tests under ThreadSanitizer"
scripts/tsan-tests.sh

echo "== fuzz smoke runs"
fuzz/run_smoke.sh

echo "== Python tests"
cd tests/python
"$PYTHON" -m pytest -q -p no:cacheprovider
