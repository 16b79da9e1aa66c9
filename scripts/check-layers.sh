#!/usr/bin/env bash
# Checks that the core's layers form a one-way graph: a file under core/<layer>/ may include
# headers of its own layer and of the layers listed for it below, nothing above. The core never
# includes the Python binding (python/, nanobind, Python.h). Above the core, python/binding/ is
# the binding every module uses: it may include anything in the core and no module's folder; a
# module's folder (pyzarvo, rkcqf, zarvo_guard) may include the binding and the core, never
# another module's folder. The command-line package (python/zarvo_cli) uses the modules' public
# names only. Reads the sources only: no build needed.
#
#   scripts/check-layers.sh          # checks this checkout
#   scripts/check-layers.sh DIR      # checks the tree under DIR (DIR/core)
#
# Prints one line per offending include and exits 1 when there is any.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$ROOT"

# util/runtime <- config <- processors, index, service, obo, objectpost <- pipeline <- app; the
# guard's text view (textview) sits on the processors and below, under the pipeline.
# In the middle row, obo and objectpost call the service client; the index stands alone on util
# (the rkcqf module links only the index and util libraries).
declare -A MAY_INCLUDE=(
  [util]="util"
  [runtime]="runtime util"
  [config]="config runtime util"
  [processors]="processors config runtime util"
  [textview]="textview processors config util"
  [index]="index util"
  [service]="service config runtime util"
  [obo]="obo service config runtime util"
  [objectpost]="objectpost service config runtime util"
  [pipeline]="pipeline textview processors index service obo objectpost config runtime util"
  [app]="app pipeline textview processors index service obo objectpost config runtime util"
)

status=0
fail() { echo "$1"; status=1; }
shopt -s nullglob  # a tree may have no core/ or no python/

# Every folder under $1 has a row in the table named $2 (an associative array), which $3 names.
check_rows() {
  local -n rows=$2
  local dir folder
  for dir in "$1"/*/; do
    folder=$(basename "$dir")
    [[ -n ${rows[$folder]+set} ]] || fail "$1/$folder: a folder without a place in $3 of scripts/check-layers.sh"
  done
}

# Splits a grep -rn hit into file, lineno, folder (the first folder under the top one) and text
# (the line without its leading blanks).
split_hit() {
  file=${1%%:*}
  local rest=${1#*:}
  lineno=${rest%%:*}
  text=${rest#*:}
  text=${text#"${text%%[![:space:]]*}"}
  folder=${file#*/}
  folder=${folder%%/*}
}

check_rows core MAY_INCLUDE "the layer table"

while IFS= read -r hit; do
  split_hit "$hit"
  layer=$folder
  if [[ $text =~ \<(nanobind/|Python\.h) || $text =~ \"python/ ]]; then
    fail "$file:$lineno: the core includes the Python binding: $text"
    continue
  fi
  [[ $text =~ \"([A-Za-z0-9_]+)/ ]] || continue  # same folder, or a system header
  target=${BASH_REMATCH[1]}
  [[ -n ${MAY_INCLUDE[$target]+set} ]] || continue  # not a layer of the core
  [[ " ${MAY_INCLUDE[$layer]:-} " == *" $target "* ]] ||
    fail "$file:$lineno: $layer includes $target, a layer above it or beside it: $text"
done < <([[ -d core ]] && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' core \
           --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' || true)

# python/: every folder has a row; the binding and the modules include as said above.
PY_MODULES="pyzarvo rkcqf zarvo_guard"
declare -A PY_FOLDERS=([binding]=1 [pyzarvo]=1 [rkcqf]=1 [zarvo_guard]=1 [zarvo_errors]=1 [zarvo_cli]=1 [stubs]=1)
if [[ -d python ]]; then
  check_rows python PY_FOLDERS "the python/ rows"
  while IFS= read -r hit; do
    split_hit "$hit"
    [[ $text =~ \"([A-Za-z0-9_]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    [[ " $PY_MODULES " == *" $target "* && $target != "$folder" ]] || continue
    if [[ $folder == binding ]]; then
      fail "$file:$lineno: the binding includes a module's folder: $text"
    else
      fail "$file:$lineno: $folder includes another module's folder, $target: $text"
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' python --include='*.hpp' --include='*.cpp' || true)
  while IFS= read -r hit; do
    split_hit "$hit"
    fail "$file:$lineno: the command line reaches past the modules' public names: $text"
  done < <(grep -rnE '^[[:space:]]*(from[[:space:]]+(pyzarvo|rkcqf|zarvo_guard|zarvo_errors)(\.|[[:space:]]+import[[:space:]]+.*\b_[A-Za-z])|import[[:space:]]+(pyzarvo|rkcqf|zarvo_guard|zarvo_errors)\.)' \
             python/zarvo_cli --include='*.py' || true)
fi

if [[ $status == 0 ]]; then echo "layers: no include goes upwards"; fi
exit $status
