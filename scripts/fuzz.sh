#!/usr/bin/env bash
# Fuzzes the format readers with libFuzzer.
#
#   scripts/fuzz.sh [-p PARALLEL] SECONDS [TARGET...]
#
# Installs clang and its run-time libraries when missing, configures
# build-fuzz/ with clang and -fsanitize=fuzzer,address,undefined (-DKZ_FUZZ=ON),
# builds every fuzz target and runs the given targets (all by default) for
# SECONDS each, PARALLEL at a time (default 3) in the background, with
# -rss_limit_mb=2048 -timeout=10. Each target keeps its corpus, log and
# findings (crash-*, timeout-*, oom-*, leak-*) in build-fuzz/fuzz-work/TARGET/;
# the seed corpora of the build are read as well. Prints per target the
# executions, coverage and findings; exits non-zero when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The comment block above, without its comment marks.
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

parallel=3
while getopts "p:" opt; do
  case $opt in
    p) parallel=$OPTARG ;;
    *) usage; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  usage
  exit 2
fi
seconds=$1
shift

bash scripts/install-deps.sh clang libclang-rt-14-dev

build=build-fuzz
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_FUZZ=ON \
  -DKZ_SANITIZE=OFF -DKZ_BUILD_BENCH=OFF > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j4 --target kz_fuzz_all

list="$build/tests/fuzz/fuzz-targets.txt"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cut -d' ' -f1 "$list")
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Absolute: a target may change its working directory while it runs an input.
work="$PWD/$build/fuzz-work"
run_target() {
  local name=$1
  local seeds
  seeds=$(grep "^$name " "$list" | cut -d' ' -f2-)
  local dir="$work/$name"
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* "$dir"/leak-*
  # shellcheck disable=SC2086
  "$build/tests/fuzz/$name" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" $seeds > "$dir/fuzz.log" 2>&1 || true
}

for name in "${targets[@]}"; do
  if ! grep -q "^$name " "$list"; then
    echo "unknown target $name; targets: $(cut -d' ' -f1 "$list" | tr '\n' ' ')"
    exit 2
  fi
done
echo "Fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time"
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

found=0
printf '%-22s %12s %8s %8s %7s %9s %5s %5s\n' target executions cov ft crashes time-outs OOMs leaks
for name in "${targets[@]}"; do
  dir="$work/$name"
  log="$dir/fuzz.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '(DONE|pulse|NEW|REDUCE|INITED).*cov: ' "$log" | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
  crashes=$(find "$dir" -maxdepth 1 -name 'crash-*' | wc -l)
  timeouts=$(find "$dir" -maxdepth 1 -name 'timeout-*' | wc -l)
  ooms=$(find "$dir" -maxdepth 1 -name 'oom-*' | wc -l)
  leaks=$(find "$dir" -maxdepth 1 -name 'leak-*' | wc -l)
  if [ $((crashes + timeouts + ooms + leaks)) -ne 0 ] || [ -z "$execs" ]; then
    found=1
  fi
  printf '%-22s %12s %8s %8s %7s %9s %5s %5s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$crashes" "$timeouts" "$ooms" "$leaks"
done
if [ "$found" -ne 0 ]; then
  echo "Findings or failed runs: see $work/TARGET/fuzz.log and the files beside it."
fi
exit "$found"
