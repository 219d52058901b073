#!/usr/bin/env bash
# power-up against universal-ctags over the same tree: wall time, files per
# second, the ratio, and power-up's peak memory.
#
#   bench/power_up.sh TREE          (a tree of source files; it is indexed in a copy)
#   bench/power_up.sh --generate N  (a synthetic tree of N files from extract_bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${TAVRIN_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" tavrin extract_bench >&2
for pkg in universal-ctags time; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$pkg" >&2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = "--generate" ]; then
  "$bdir/bench/extract_bench" --generate "$work/tree" "${2:-1500}" >/dev/null
else
  cp -r "$1" "$work/tree"
fi
tree="$work/tree"
files=$(find "$tree" -type f \( -name '*.rs' -o -name '*.py' -o -name '*.ts' -o -name '*.tsx' \
  -o -name '*.js' -o -name '*.java' -o -name '*.dart' -o -name '*.go' \) | wc -l)

now() { date +%s.%N; }
t0=$(now)
ctags -R -f "$work/tags" "$tree" 2>/dev/null
t1=$(now)
HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" /usr/bin/time -f "%M" -o "$work/mem" \
  "$bdir/tavrin" power-up "$tree" >/dev/null
t2=$(now)

awk -v f="$files" -v c="$(echo "$t1 - $t0" | bc)" -v p="$(echo "$t2 - $t1" | bc)" \
    -v m="$(cat "$work/mem")" 'BEGIN {
  printf "source files      %d\n", f
  printf "ctags -R          %.3f s  (%.0f files/s)\n", c, f / c
  printf "tavrin power-up   %.3f s  (%.0f files/s)\n", p, f / p
  printf "ratio             %.2fx ctags\n", p / c
  printf "peak memory       %.1f MB\n", m / 1024
}'
