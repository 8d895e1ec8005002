#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the project with the
# sanitizers and warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# Every C++ file conforms to .clang-format.
folders=()
for d in app bench cli common formats framework link platform server tests tools; do
  if [ -d "$d" ]; then folders+=("$d"); fi
done
find "${folders[@]}" \( -name '*.cpp' -o -name '*.h' \) -print0 \
  | xargs -0 clang-format --dry-run --Werror

# The tool and its command line as scripts/run.sh builds them (optimised, where other warnings show),
# without tests, with warnings as errors.
cmake -S . -B build-run-werror -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_BUILD_TESTS=OFF \
  -DKZ_BUILD_BENCH=OFF -DKZ_WERROR=ON
cmake --build build-run-werror -j"$jobs" --target tk38_dfu tk38-cli

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=ON -DKZ_BUILD_BENCH=OFF -DKZ_WERROR=ON
cmake --build build-test -j"$jobs"
cd build-test
ctest --output-on-failure -j"$jobs" --timeout 600
