#!/usr/bin/env bash
# Builds the `fuzz` preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz
# target, or the ones named, for SECONDS each, several at a time. New inputs
# collect in build-fuzz/corpus/<target>/ (seeded from fuzz/corpus/<target>/);
# a failing input is kept in build-fuzz/artifacts/<target>/. Prints one line per
# target: CPU seconds, executions, coverage (edges), features, outcome.
#
#   fuzz/run.sh SECONDS [TARGET...]      (FUZZ_JOBS=N runs N at a time; default: one per core)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
build=$root/build-fuzz

# clang and its sanitizer/libFuzzer runtime, only when fuzzing is asked for.
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "fuzz: installing ${need[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset fuzz >&2)
cmake --build "$build" --target tavrin_fuzz >&2

fuzzer=$build/fuzz/tavrin_fuzz
if (($#)); then targets=("$@"); else mapfile -t targets < <(TAVRIN_FUZZ_TARGET=list "$fuzzer"); fi

run_one() {
  local t=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1/ log=$build/logs/$1.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds+=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  local status=0
  TAVRIN_FUZZ_TARGET=$t "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" \
    >"$log" 2>&1 || status=$?
  local cov ft execs
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | cut -d' ' -f2)
  local outcome=ok
  ((status == 0)) || outcome="FAILED (exit $status, see $log)"
  printf '%-20s %6ss %12s execs  cov %6s  ft %7s  %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$outcome"
  return "$status"
}
export -f run_one
export build root seconds fuzzer

printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'run_one "$@"' _ {}
