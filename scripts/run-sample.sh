#!/usr/bin/env bash
# Builds and installs the package, then runs the main job offline on the shipped samples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --no-build-isolation . -Cbuild-dir=build/release -Ccmake.define.ZARVO_BUILD_PYTHON=ON
zarvo-run --index build/sample-index samples/chat_request.json samples/article.txt
