# Sourced by the scripts that build the package for several Pythons (python-versions.sh,
# build-wheel.sh) and by test.sh. Expects ROOT (the source tree).

# The Pythons we build and test for: from the oldest that requires-python in pyproject.toml admits
# to the newest released. The wheels, the classifiers and the README follow this list.
SUPPORTED_PYTHONS=(3.9 3.10 3.11 3.12 3.13)

# One compiler cache per tree, under build/ (a fresh clone, as in CI, starts with none): the core
# libraries include no Python header, so their objects compiled for one interpreter serve every
# other. Relative paths make the hits independent of the build directory's name, as long as it is
# one level under build/ (build/ci, build/py3.9, ...).
zarvo_use_ccache() {
  ZARVO_LAUNCHER=()
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache} CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  ZARVO_LAUNCHER=(--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

# The interpreter for version X.Y: PYTHON_X_Y if set (e.g. PYTHON_3_9=/usr/bin/python3.9), else
# the newest pyenv build of X.Y.
zarvo_find_python() {
  local var="PYTHON_${1//./_}" found=""
  if [[ -n ${!var:-} ]]; then
    echo "${!var}"
    return 0
  fi
  found=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".[0-9]* 2>/dev/null | sort -V | tail -1)
  [[ -n $found && -x $found/bin/python ]] || return 1
  echo "$found/bin/python"
}

# A fresh virtualenv at $2 made by interpreter $1, holding the packages the build needs (the ones
# pyproject.toml's build-system requires, taken from PyPI).
zarvo_fresh_venv() {
  local requires
  rm -rf "$2"
  "$1" -m venv "$2"
  read -ra requires < <(sed -n 's/^requires = \[\(.*\)\]/\1/p' "$ROOT/pyproject.toml" | tr -d '",')
  "$2/bin/python" -m pip install -q --disable-pip-version-check "${requires[@]}"
}
