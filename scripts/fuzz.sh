#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each one, starting from its committed
# corpus, for a number of executions or a time. New inputs collect in the
# build directory; --merge minimises them together with the committed corpus
# back into it. Runs at the lowest CPU priority.
#
# Usage: bash scripts/fuzz.sh [--runs N] [--time SECONDS] [--merge]
#                             [--build DIR] [TARGET...]
#   --runs N        executions per target (default 1000000)
#   --time SECONDS  fuzzing time per target; with --runs, whichever ends first
#   --merge         replace each committed corpus by the smallest set of
#                   inputs from itself and the inputs found that reaches
#                   every edge they reach
#   --build DIR     build directory (default build-fuzz)
#   TARGET...       only these targets (default: all, see DIR/fuzz/targets.txt)
#
# Prints one line per target with the executions done; exits non-zero when a
# target crashed (its crash input and log are named in that line).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=""
seconds=""
merge=false
build=build-fuzz
wanted=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --merge) merge=true; shift ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRA_BUILD_FUZZ=ON -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null

# name program corpus options...
mapfile -t lines < "$build/fuzz/targets.txt"
selected=()
for line in "${lines[@]}"; do
  [[ -n "$line" ]] || continue
  name=${line%% *}
  if [[ ${#wanted[@]} -eq 0 ]] || [[ " ${wanted[*]} " == *" $name "* ]]; then selected+=("$line"); fi
done
[[ ${#selected[@]} -gt 0 ]] || { echo "no such fuzz target: ${wanted[*]}" >&2; exit 2; }

names=()
for line in "${selected[@]}"; do names+=("${line%% *}"); done
nice -n 19 cmake --build "$build" --parallel 2 --target "${names[@]}"

# One million executions unless told otherwise; a time alone sets no count.
[[ -z "$runs" && -z "$seconds" ]] && runs=1000000
limit=()
[[ -n "$runs" ]] && limit+=(-runs="$runs")
[[ -n "$seconds" ]] && limit+=(-max_total_time="$seconds")
failed=0
for line in "${selected[@]}"; do
  read -r name program corpus options <<< "$line"
  # shellcheck disable=SC2206 # the options are separate words
  options=($options)
  work="$build/fuzz-work/$name"
  mkdir -p "$work/found" "$work/artifacts"
  log="$work/fuzz.log"
  status=0
  nice -n 19 "$program" "${options[@]}" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/found" "$corpus" > "$log" 2>&1 || status=$?
  done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)
  executed=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}' | tail -n 1)
  if [[ $status -ne 0 ]]; then
    failed=1
    crash=$(ls -t "$work/artifacts" 2>/dev/null | head -n 1)
    echo "$name: FAILED after ${executed:-?} runs (status $status); input: $work/artifacts/$crash; log: $log"
    continue
  fi
  echo "$name: ${executed:-?} runs (${done_line:-no summary}); new inputs in $work/found"
  if $merge; then
    minimised="$work/minimised"
    rm -rf "$minimised" && mkdir -p "$minimised"
    # The smallest set of inputs that reaches every edge reached: the
    # committed corpus is for replaying in the tests, so it stays small.
    nice -n 19 "$program" "${options[@]}" -set_cover_merge=1 -use_counters=0 \
      "$minimised" "$corpus" "$work/found" > "$work/merge.log" 2>&1
    find "$corpus" -maxdepth 1 -type f -delete
    cp "$minimised"/* "$corpus"/
    echo "$name: corpus minimised to $(find "$corpus" -maxdepth 1 -type f | wc -l) inputs"
  fi
done
exit $failed
