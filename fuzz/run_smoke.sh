#!/usr/bin/env bash
# Builds the libFuzzer targets of the content processors and of the index loader into build/fuzz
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

mkdir -p "$OUT/artifacts"
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$ROOT/core" -I"$ROOT/tests/cpp/processors")
XXHASH_LIBS=$(pkg-config --libs libxxhash 2>/dev/null || echo -lxxhash)

build() {  # name, sources..., then extra link flags after "--"
  local name=$1; shift
  local srcs=() libs=()
  while [[ $# -gt 0 && $1 != -- ]]; do srcs+=("$ROOT/$1"); shift; done
  [[ $# -gt 0 ]] && shift && libs=("$@")
  echo "== building $name"
  "$CXX_FUZZ" "${FLAGS[@]}" "${srcs[@]}" -o "$OUT/$name" "${libs[@]}"
}

build json_scanner_fuzz fuzz/json_scanner_fuzz.cpp \
  core/processors/json/incremental_json_parser.cpp core/processors/json/json_chunk_processor.cpp \
  core/processors/json/json_literals.cpp core/util/utf8.cpp core/util/output.cpp
build ae_chunker_fuzz fuzz/ae_chunker_fuzz.cpp core/processors/ae/ae_chunk_processor.cpp core/util/hex.cpp \
  -- $XXHASH_LIBS
build index_load_fuzz fuzz/index_load_fuzz.cpp core/index/qf_layout.cpp core/index/qf_insert.cpp \
  core/index/qf_iterate.cpp core/index/qf_alloc.cpp core/index/qf_file.cpp \
  core/index/cqf.cpp core/util/output.cpp core/util/utf8.cpp -- -lfmt

status=0
for target in json_scanner_fuzz ae_chunker_fuzz index_load_fuzz; do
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
