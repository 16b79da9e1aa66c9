#!/usr/bin/env bash
# Builds the libFuzzer targets of the content processors and of the index loader into build/fuzz
# (the CMake option ZARVO_BUILD_FUZZ with clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a short time. Exits non-zero on any finding (crash, sanitizer report, failed
# check, leak, time-out).
#
#   fuzz/run_smoke.sh                 # about 20 s per target
#   FUZZ_SECONDS=300 fuzz/run_smoke.sh
#
# Environment: CXX_FUZZ (clang++ with libFuzzer, default clang++-14 or clang++), FUZZ_SECONDS
# (run time per target, default 20), FUZZ_OUT (default <repo>/build/fuzz).
# Findings are kept as build/fuzz/artifacts/<target>-crash-*; replay one with
#   build/fuzz/<target> build/fuzz/artifacts/<file>
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${FUZZ_OUT:-$ROOT/build/fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
if [[ -z "${CXX_FUZZ:-}" ]]; then
  if command -v clang++-14 >/dev/null; then CXX_FUZZ=clang++-14; else CXX_FUZZ=clang++; fi
fi

TARGETS=(json_scanner_fuzz ae_chunker_fuzz index_load_fuzz)

mkdir -p "$OUT/artifacts"
echo "== building ${TARGETS[*]} in $OUT"
# -O1 with assertions on, as libFuzzer recommends for sanitized targets.
cmake -G Ninja -S "$ROOT" -B "$OUT" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DZARVO_BUILD_FUZZ=ON -DZARVO_SANITIZE=address,undefined -DZARVO_WERROR=ON \
  -DZARVO_BUILD_PYTHON=OFF -DZARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$OUT" -j2 --target "${TARGETS[@]}"

status=0
for target in "${TARGETS[@]}"; do
  seeds=$ROOT/fuzz/corpus/${target%%_*}
  [[ -d $ROOT/fuzz/seeds/${target%%_*} ]] && seeds=$ROOT/fuzz/seeds/${target%%_*}
  # The index loader also caps single allocations; its diagnostics for rejected files go to
  # standard error, so both streams are closed (libFuzzer keeps its own reports).
  extra=()
  [[ $target == index_load_fuzz ]] && extra=(-malloc_limit_mb=512 -close_fd_mask=3)
  work=$OUT/corpus/$target
  mkdir -p "$work"
  dict=()
  [[ -f $ROOT/fuzz/${target%%_*}.dict ]] && dict=(-dict="$ROOT/fuzz/${target%%_*}.dict")
  echo "== running $target for ${SECONDS_PER_TARGET}s"
  # -close_fd_mask=1: the stage's diagnostics go to standard output; keep the log readable.
  if ! "$OUT/$target" "$work" "$seeds" "${dict[@]}" \
      -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 "${extra[@]}" -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$target-" \
      > "$OUT/$target.log" 2>&1; then
    echo "!! $target found a problem; log: $OUT/$target.log"
    tail -n 40 "$OUT/$target.log"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$OUT/$target.log" || true
    echo "== $target: no finding"
  fi
done
exit $status
