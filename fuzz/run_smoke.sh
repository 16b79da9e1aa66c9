#!/usr/bin/env bash
# Builds the libFuzzer targets of the content processors and of the index loader into build/fuzz
# (the CMake option ZARVO_BUILD_FUZZ with clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs them. Exits non-zero on any finding (crash, sanitizer report, failed check, leak,
# time-out).
#
#   fuzz/run_smoke.sh                # the CI step: repeatable
#   fuzz/run_smoke.sh --long [SECS]  # by hand: random seeds, SECS per target (default 600)
#
# The CI step first replays every input that ever found a fault (fuzz/regressions/<name>/) and
# the starting corpus, then runs each target for a fixed number of inputs from a fixed seed and a
# fresh copy of the starting corpus, so running the same command again replays the same inputs
# (about 20 s per target here). FUZZ_SEED=N runs every target from seed N instead.
# The long form starts from a random seed (printed), runs for a time, and keeps its growing work
# corpus in build/fuzz/corpus/<target> between runs.
# A finding is kept as build/fuzz/artifacts/<target>-crash-*; replay it with
#   build/fuzz/<target> build/fuzz/artifacts/<file>
# and, with its fix, add it to fuzz/regressions/<name>/ so that every later run replays it.
#
# Environment: CXX_FUZZ (clang++ with libFuzzer, default clang++-14 or clang++), FUZZ_OUT
# (default <repo>/build/fuzz), FUZZ_SEED (see above).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${FUZZ_OUT:-$ROOT/build/fuzz}
LONG_SECONDS=
if [[ ${1:-} == --long ]]; then LONG_SECONDS=${2:-600}; fi
if [[ -z "${CXX_FUZZ:-}" ]]; then
  if command -v clang++-14 >/dev/null; then CXX_FUZZ=clang++-14; else CXX_FUZZ=clang++; fi
fi

# target, folder name under fuzz/regressions, starting corpus, inputs and seed of the CI run.
TARGETS=(json_scanner_fuzz ae_chunker_fuzz index_load_fuzz textview_fuzz)
declare -A NAME=([json_scanner_fuzz]=json_scanner [ae_chunker_fuzz]=ae_chunker [index_load_fuzz]=index_load
                 [textview_fuzz]=textview)
declare -A START=([json_scanner_fuzz]=corpus/json [ae_chunker_fuzz]=corpus/ae [index_load_fuzz]=seeds/index
                  [textview_fuzz]=corpus/textview)
declare -A RUNS=([json_scanner_fuzz]=80000 [ae_chunker_fuzz]=60000 [index_load_fuzz]=15000 [textview_fuzz]=6000)
declare -A SEED=([json_scanner_fuzz]=24101 [ae_chunker_fuzz]=24102 [index_load_fuzz]=24103 [textview_fuzz]=24104)

mkdir -p "$OUT/artifacts"
echo "== building ${TARGETS[*]} in $OUT"
# -O1 with assertions on, as libFuzzer recommends for sanitized targets.
cmake -G Ninja -S "$ROOT" -B "$OUT" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DZARVO_BUILD_FUZZ=ON -DZARVO_SANITIZE=address,undefined -DZARVO_WERROR=ON \
  -DZARVO_BUILD_PYTHON=OFF -DZARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$OUT" -j2 --target "${TARGETS[@]}"

# Address-space randomisation would make the runs differ: the targets' comparisons of pointers
# feed libFuzzer's table of compared values, which its mutations draw from.
fixed_layout=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed_layout=(setarch "$(uname -m)" -R)
else
  echo "== note: setarch -R is not available here; runs with the same seed may differ"
fi

status=0
# Runs one target with the given arguments, its output in $OUT/<target>.<step>.log.
run() {
  local target=$1 step=$2
  shift 2
  local extra=()
  # The index loader also caps single allocations; its diagnostics for rejected files go to
  # standard error, so both streams are closed (libFuzzer keeps its own reports). The JSON
  # stage prints its warnings on standard output: closed for every target (-close_fd_mask=1).
  if [[ $target == index_load_fuzz ]]; then extra=(-malloc_limit_mb=512 -close_fd_mask=3); else extra=(-close_fd_mask=1); fi
  local dict=()
  [[ -f $ROOT/fuzz/${NAME[$target]%%_*}.dict ]] && dict=(-dict="$ROOT/fuzz/${NAME[$target]%%_*}.dict")
  local log=$OUT/$target.$step.log
  if ! "${fixed_layout[@]}" "$OUT/$target" "$@" "${dict[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -reload=0 \
      "${extra[@]}" -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$target-" >"$log" 2>&1; then
    echo "!! $target found a problem ($step); log: $log"
    tail -n 40 "$log"
    status=1
    return 1
  fi
  grep -aE "(DONE|^stat::number_of_executed_units)" "$log" | tail -n 1 || true
}

for target in "${TARGETS[@]}"; do
  start=$ROOT/fuzz/${START[$target]}
  regressions=$ROOT/fuzz/regressions/${NAME[$target]}
  if [[ -n $LONG_SECONDS ]]; then
    work=$OUT/corpus/$target
    mkdir -p "$work"
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    echo "== $target: seed $seed for ${LONG_SECONDS}s (repeat with -seed=$seed on the same work corpus)"
    dirs=("$work" "$start")
    [[ -d $regressions ]] && dirs+=("$regressions")
    run "$target" long "${dirs[@]}" -seed="$seed" -max_total_time="$LONG_SECONDS" && echo "== $target: no finding"
    continue
  fi
  replay=()
  for dir in "$regressions" "$start"; do
    [[ -d $dir ]] && while IFS= read -r f; do replay+=("$f"); done < <(find "$dir" -type f | sort)
  done
  echo "== $target: replaying ${#replay[@]} inputs (fuzz/regressions/${NAME[$target]}, fuzz/${START[$target]})"
  run "$target" replay "${replay[@]}" || continue
  seed=${FUZZ_SEED:-${SEED[$target]}}
  work=$OUT/smoke/$target
  rm -rf "$work" && mkdir -p "$work"
  echo "== $target: seed $seed, ${RUNS[$target]} inputs"
  run "$target" smoke "$work" "$start" -seed="$seed" -runs="${RUNS[$target]}" && echo "== $target: no finding"
done
exit $status
