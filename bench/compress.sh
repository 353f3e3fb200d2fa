#!/bin/bash
# Compares the Compress tool's optimiser with qpdf and mutool on the fixtures
# of compress_fixtures.py: output size and wall time (median of RUNS runs).
#
# Usage: bench/compress.sh OPTIMISE_DRIVER [FIXTURE_FOLDER]
#   OPTIMISE_DRIVER  the optimise_driver program (build target optimise_driver)
#   FIXTURE_FOLDER   where the fixtures are, made there when missing
#                    (default: a new temporary folder, removed afterwards)
# Environment: RUNS (default 3).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 OPTIMISE_DRIVER [FIXTURE_FOLDER]" >&2
  exit 2
fi
driver=$1
[[ -x "$driver" ]] || { echo "$driver is not a program" >&2; exit 2; }
for tool in qpdf mutool python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
runs=${RUNS:-3}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fixtures=${2:-$work/fixtures}
files=(duplicated.pdf text.pdf scanned.pdf)
for name in "${files[@]}"; do
  if [[ ! -f "$fixtures/$name" ]]; then
    python3 "$here/compress_fixtures.py" "$fixtures"
    break
  fi
done

size() { stat -c %s -- "$1"; }

# Runs "$@" $runs times; prints the median wall time in seconds.
timed() {
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR] = $1} END {printf "%.2f", t[int((NR + 1) / 2)] / 1000}'
}

printf '%-16s %12s | %12s %7s | %12s %7s | %12s %7s | %s\n' \
  file input folvane s qpdf s mutool s verdict
for name in "${files[@]}"; do
  input=$fixtures/$name
  ours=$work/folvane-$name theirs=$work/qpdf-$name other=$work/mutool-$name
  t_ours=$(timed "$driver" "$input" "$ours")
  t_qpdf=$(timed qpdf --object-streams=generate --recompress-flate --compression-level=9 \
    --remove-unreferenced-resources=yes "$input" "$theirs")
  t_mutool=$(timed mutool clean -ggggz "$input" "$other")
  qpdf --check "$ours" >/dev/null || { echo "$name: qpdf --check fails on our output" >&2; exit 1; }

  s_in=$(size "$input") s_ours=$(size "$ours") s_qpdf=$(size "$theirs") s_mutool=$(size "$other")
  best=$((s_qpdf < s_mutool ? s_qpdf : s_mutool))
  verdict=ok
  ((s_ours <= best)) || verdict="larger than the best tool"
  ((s_ours <= s_in)) || verdict="larger than the input"
  awk -v a="$t_ours" -v b="$t_qpdf" 'BEGIN {exit !(a > 2 * b)}' && verdict="$verdict; over 2x qpdf's time"
  printf '%-16s %12d | %12d %7s | %12d %7s | %12d %7s | %s\n' \
    "$name" "$s_in" "$s_ours" "$t_ours" "$s_qpdf" "$t_qpdf" "$s_mutool" "$t_mutool" "$verdict"
done
