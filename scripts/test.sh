#!/usr/bin/env bash
# Builds Folvane and runs every test: once on the release build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
export FOLVANE_WITH_TESTS=1
scripts/setup.sh release asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for config in release asan; do
  echo "== tests on the $config build"
  ctest --test-dir "build/$config" --output-on-failure -j 2 || status=1
done
exit $status
