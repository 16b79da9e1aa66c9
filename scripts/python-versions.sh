#!/usr/bin/env bash
# Builds the extension modules (no C++ tests) with each supported Python into a fresh virtualenv
# and runs scripts/smoke.py there.
#   scripts/python-versions.sh             every supported version (3.9 to 3.13)
#   scripts/python-versions.sh --ends      the oldest and the newest only (CI)
#   scripts/python-versions.sh 3.9 3.12    the versions named
# Interpreters are pyenv's (or PYTHON_X_Y, see scripts/lib/pythons.sh); the build's Python packages
# come from PyPI. Build trees and venvs, made anew each time: build/py<X.Y>, build/venv-<X.Y>. At most
# CMAKE_BUILD_PARALLEL_LEVEL (default 2) compile jobs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
source scripts/lib/pythons.sh

if [[ ${1:-} == --ends ]]; then
  versions=("${SUPPORTED_PYTHONS[0]}" "${SUPPORTED_PYTHONS[-1]}")
elif (($#)); then
  versions=("$@")
else
  versions=("${SUPPORTED_PYTHONS[@]}")
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
zarvo_use_ccache

failed=()
for version in "${versions[@]}"; do
  start=$SECONDS
  if ! python=$(zarvo_find_python "$version"); then
    echo "python $version: no interpreter (pyenv install $version, or set PYTHON_${version//./_})" >&2
    failed+=("$version")
    continue
  fi
  venv=build/venv-$version
  rm -rf "build/py$version"
  if zarvo_fresh_venv "$python" "$venv" &&
     "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
       --config-settings=build-dir="build/py$version" "${ZARVO_LAUNCHER[@]}" \
       --config-settings=cmake.define.ZARVO_WERROR=ON &&
     "$venv/bin/python" scripts/smoke.py; then
    echo "python $version: built and passed in $((SECONDS - start)) s"
  else
    echo "python $version: FAILED after $((SECONDS - start)) s" >&2
    failed+=("$version")
  fi
done
((${#failed[@]} == 0)) || { echo "failed: ${failed[*]}" >&2; exit 1; }
