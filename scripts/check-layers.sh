#!/usr/bin/env bash
# Checks that the core's layers form a one-way graph: a file under core/<layer>/ may include
# headers of its own layer and of the layers listed for it below, nothing above. The core never
# includes the Python binding (python/, nanobind, Python.h); python/ may include anything in the
# core. Reads the sources only: no build needed.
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

for dir in core/*/; do
  layer=$(basename "$dir")
  [[ -n ${MAY_INCLUDE[$layer]+set} ]] ||
    fail "core/$layer: a folder without a place in the layer table of scripts/check-layers.sh"
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  text=${rest#*:}
  layer=${file#core/}
  layer=${layer%%/*}
  if [[ $text =~ \<(nanobind/|Python\.h) || $text =~ \"python/ ]]; then
    fail "$file:$lineno: the core includes the Python binding: ${text#"${text%%[![:space:]]*}"}"
    continue
  fi
  [[ $text =~ \"([A-Za-z0-9_]+)/ ]] || continue  # same folder, or a system header
  target=${BASH_REMATCH[1]}
  [[ -n ${MAY_INCLUDE[$target]+set} ]] || continue  # not a layer of the core
  [[ " ${MAY_INCLUDE[$layer]:-} " == *" $target "* ]] ||
    fail "$file:$lineno: $layer includes $target, a layer above it or beside it: ${text#"${text%%[![:space:]]*}"}"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' core \
           --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' || true)

if [[ $status == 0 ]]; then echo "layers: no include goes upwards"; fi
exit $status
