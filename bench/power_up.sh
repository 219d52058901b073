#!/usr/bin/env bash
# power-up against universal-ctags over the same tree: wall time of each (median
# of runs taken in turn, and the median of the per-pair ratios), power-up's peak
# memory, and optionally the re-index of an existing index and how long a
# watcher-like writer waits for the lock while that re-index runs.
#
#   bench/power_up.sh [options] TREE          (any tree; a copy without .git is indexed)
#   bench/power_up.sh [options] --generate N  (a synthetic tree of N files from extract_bench)
#   bench/power_up.sh [options] --small N     (N small files, a few hundred bytes each, 100 a folder)
#
# Options:
#   --copies N    index N copies of the tree side by side (10: "ten times the size")
#   --cpus LIST   run both programs under taskset -c LIST (for example 0,1 for two cores)
#   --runs N      runs of each program (default 5)
#   --reindex     also time power-up over the index the last run left (the safe path)
#   --lock-probe  during one more re-index, write to the index the way the watcher
#                 does (1.5 s busy timeout) and report the writes' waits
#   --tavrin PATH the tavrin program to time (default: the build's)
#   --vs PATH     also time another build's tavrin (for example today's release) in the
#                 same runs, in turn with the other two, and give the ratio of the two builds
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${TAVRIN_BUILD_DIR:-$root/build}

copies=1 cpus="" runs=5 reindex=0 probe=0 generate="" small="" tree_arg="" tavrin=$bdir/tavrin other=""
while (($#)); do
  case "$1" in
    --copies) copies=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --reindex) reindex=1; shift ;;
    --lock-probe) probe=1; shift ;;
    --tavrin) tavrin=$(realpath "$2"); shift 2 ;;
    --vs) other=$(realpath "$2"); shift 2 ;;
    --generate) generate=${2:-1500}; shift 2 ;;
    --small) small=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) tree_arg=$1; shift ;;
  esac
done
[ -n "$generate$small$tree_arg" ] || { sed -n '2,20p' "$0" >&2; exit 2; }

"$root/scripts/setup.sh" tavrin extract_bench >&2
source "$root/bench/packages.sh"
install_missing universal-ctags time python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
if [ -n "$generate" ]; then
  "$bdir/bench/extract_bench" --generate "$work/src/tree" "$generate" >/dev/null
elif [ -n "$small" ]; then
  # Many small files, where the per-file cost (walk, hand-off, one write each) is all there is.
  python3 - "$work/src/tree" "$small" <<'EOF'
import os, sys
out, n = sys.argv[1], int(sys.argv[2])
shapes = [
    ("py", "def handle_{0}(request):\n    \"\"\"Answers request {0}.\"\"\"\n    return request.get({0})\n"),
    ("rs", "/// Item {0}.\npub struct Item{0} {{\n    pub id: u32,\n}}\n\npub fn make_{0}() -> Item{0} {{\n    Item{0} {{ id: {0} }}\n}}\n"),
    ("ts", "export interface Shape{0} {{\n  id: number;\n}}\n\nexport function shape{0}(): Shape{0} {{\n  return {{ id: {0} }};\n}}\n"),
    ("js", "export class Widget{0} {{\n  render() {{\n    return {0};\n  }}\n}}\n"),
]
for i in range(n):
    ext, text = shapes[i % len(shapes)]
    folder = os.path.join(out, f"d{i // 100:04d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i}.{ext}"), "w") as f:
        f.write(text.format(i))
EOF
else
  cp -r "$tree_arg" "$work/src/tree"
  # The same plain tree for both programs: no repository (so no ignore rules), no old index.
  rm -rf "$work/src/tree/.git" "$work/src/tree/.tavrin" "$work/src/tree/Tavrin.toml"
fi
tree="$work/tree"
mkdir -p "$tree"
for ((c = 0; c < copies; c++)); do cp -r "$work/src/tree" "$tree/copy$c"; done
rm -rf "$work/src"
files=$(find "$tree" -type f \( -name '*.rs' -o -name '*.py' -o -name '*.ts' -o -name '*.tsx' \
  -o -name '*.js' -o -name '*.java' -o -name '*.dart' -o -name '*.go' \) | wc -l)
mb=$(du -sm "$tree" | cut -f1)

pin=(); [ -z "$cpus" ] || pin=(taskset -c "$cpus")
env_vars=(HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" ANTIGRAVITY_KI_DIR="$work/ki")
now() { date +%s.%N; }
# Times one command; prints "seconds peak_kib".
timed() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/mem" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc) $(tail -1 "$work/mem")"
}
fresh_power_up() {  # program
  rm -rf "$tree/.tavrin" "$tree/Tavrin.toml"
  timed env "${env_vars[@]}" "${pin[@]}" "$1" power-up "$tree"
}

# Each run times ctags, this build and the other build in turn, so that all three
# meet the same load on the machine.
: >"$work/runs"
: >"$work/other_runs"
for ((r = 0; r < runs; r++)); do
  read -r c _ < <(timed "${pin[@]}" ctags -R -f "$work/tags" "$tree")
  read -r p m < <(fresh_power_up "$tavrin")
  echo "$c $p $m" >>"$work/runs"
  if [ -n "$other" ]; then
    read -r o om < <(fresh_power_up "$other")
    echo "$c $o $om $p" >>"$work/other_runs"
  fi
done
# The last run is this build's: the checks below read its index.
[ -z "$other" ] || fresh_power_up "$tavrin" >/dev/null
if ((reindex)); then
  : >"$work/reruns"
  for ((r = 0; r < runs; r++)); do
    read -r c _ < <(timed "${pin[@]}" ctags -R -f "$work/tags" "$tree")
    read -r p m < <(timed env "${env_vars[@]}" "${pin[@]}" "$tavrin" power-up "$tree")
    echo "$c $p $m" >>"$work/reruns"
  done
fi

summary() {  # file label
  sort -n -k1 "$1" | awk '{ print $1 }' >"$work/c"
  sort -n -k2 "$1" | awk '{ print $2 }' >"$work/p"
  awk '{ print $2 / $1 }' "$1" | sort -n >"$work/r"
  med() { awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$1"; }
  awk -v label="$2" -v c="$(med "$work/c")" -v p="$(med "$work/p")" -v r="$(med "$work/r")" \
      -v rmin="$(head -1 "$work/r")" -v rmax="$(tail -1 "$work/r")" \
      -v m="$(sort -n -k3 "$1" | tail -1 | awk '{ print $3 }')" -v f="$files" 'BEGIN {
    printf "%s\n", label
    printf "  ctags -R          %.3f s  (%.0f files/s)\n", c, f / c
    printf "  tavrin power-up   %.3f s  (%.0f files/s)\n", p, f / p
    printf "  ratio             %.2fx ctags (pairs: min %.2f, max %.2f)\n", r, rmin, rmax
    printf "  peak memory       %.1f MB\n", m / 1024
  }'
}
echo "source files      $files ($mb MB on disk, $copies cop$( ((copies == 1)) && echo y || echo ies))"
echo "processors        ${cpus:-all ($(nproc))}; $runs runs of each, in turn"
echo "program           $tavrin"
summary "$work/runs" "new index"
if [ -n "$other" ]; then
  echo "other program     $other"
  summary "$work/other_runs" "new index, other program"
  awk '{ print $4 / $2 }' "$work/other_runs" | sort -n >"$work/b"
  awk -v n="$(wc -l <"$work/b")" '{ v[NR] = $1 } END {
    printf "this / other      %.2f (pairs: min %.2f, max %.2f)\n",
      (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n] }' "$work/b"
fi
((reindex)) && summary "$work/reruns" "re-index (existing index)"

if ((probe)); then
  # A writer that behaves like the watcher: one short transaction at a time,
  # 1.5 s busy timeout, a few milliseconds apart, for as long as the re-index runs.
  env "${env_vars[@]}" "${pin[@]}" "$tavrin" power-up "$tree" >/dev/null 2>&1 &
  pu=$!
  python3 - "$tree/.tavrin/index.sqlite" "$pu" <<'EOF'
import os, sqlite3, sys, time, uuid
db, pid = sys.argv[1], int(sys.argv[2])
waits, failed = [], 0
while os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z":
    conn = sqlite3.connect(db, timeout=1.5, isolation_level=None)
    t0 = time.monotonic()
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO loop_events (id, pattern, count, first_seen, last_seen) "
                     "VALUES (?, 'probe', 1, 't', 't')", (str(uuid.uuid4()),))
        conn.execute("DELETE FROM loop_events WHERE pattern = 'probe'")
        conn.execute("COMMIT")
        waits.append((time.monotonic() - t0) * 1000)
    except sqlite3.OperationalError:
        failed += 1
    conn.close()
    time.sleep(0.005)
waits.sort()
pick = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] if waits else float("nan")
print("watcher-like writes during a re-index")
print(f"  writes {len(waits)}, failed (busy after 1.5 s) {failed}")
print(f"  wait p50 {pick(0.5):.1f} ms, p90 {pick(0.9):.1f} ms, p99 {pick(0.99):.1f} ms, max {pick(1.0):.1f} ms")
EOF
  wait "$pu"
fi

# The index the runs leave passes both integrity checks.
python3 - "$tree/.tavrin/index.sqlite" <<'EOF'
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
ok = conn.execute("PRAGMA integrity_check").fetchone()[0]
conn.execute("INSERT INTO memory_fts(memory_fts, rank) VALUES('integrity-check', 1)")
units = conn.execute("SELECT COUNT(*) FROM memory_units").fetchone()[0]
print(f"index             {units} units; integrity_check {ok}; FTS integrity-check ok")
EOF
