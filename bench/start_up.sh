#!/usr/bin/env bash
# What starting a command costs: the wall time of `tavrin --version` and of
# `tavrin search` on a small made project, beside `ctags --version` (the floor of a
# program that loads a few libraries) and, with --tavrin, another build in the same
# run. Timed with hyperfine (installed when missing) in ROUNDS rounds that take the
# commands in turn, so that the machine's drift falls on all of them; printed are the
# median and minimum over all runs, the ratio of medians to ctags, the peak memory
# (the largest of five runs, /usr/bin/time) and the number of shared libraries the
# loader initialises (LD_DEBUG=libs). Both builds search the same index, made by this
# build, and must print the same.
#
#   bench/start_up.sh [--tavrin OTHER] [--runs N] [--rounds N] [--files N]
#
# Options:
#   --tavrin OTHER  another build's tavrin to set beside this one (for example
#                   the last release's)
#   --runs N        runs of each command in all (default 60)
#   --rounds N      rounds the runs are split into (default 3)
#   --files N       source files of the made project (default 40)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${TAVRIN_BUILD_DIR:-$root/build}

other="" runs=60 rounds=3 files=40
while (($#)); do
  case "$1" in
    --tavrin) other=$(realpath "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" tavrin >&2
source "$root/bench/packages.sh"
install_missing hyperfine universal-ctags time python3 git

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" ANTIGRAVITY_KI_DIR="$work/ki"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$ANTIGRAVITY_KI_DIR"

# A small git project of Python files, indexed by this build.
project="$work/project"
mkdir -p "$project"
for ((i = 1; i <= files; i++)); do
  printf 'def handle_%d(request):\n    """Answers request %d."""\n    return request.get(%d)\n' \
    "$i" "$i" "$i" >"$project/f$i.py"
done
git -C "$project" init -q
git -C "$project" add .
git -C "$project" -c user.name=bench -c user.email=bench@example.invalid commit -q -m "first"
(cd "$project" && "$bdir/tavrin" power-up . >/dev/null)
cd "$project"

query=handle_7
labels=("ctags --version" "tavrin --version" "tavrin search")
commands=("ctags --version" "$bdir/tavrin --version" "$bdir/tavrin search $query")
if [ -n "$other" ]; then
  labels+=("other --version" "other search")
  commands+=("$other --version" "$other search $query")
  if [ "$("$bdir/tavrin" search "$query")" != "$("$other" search "$query")" ]; then
    echo "warning: the two builds' searches print different text" >&2
  fi
fi

per_round=$(((runs + rounds - 1) / rounds))
for ((r = 0; r < rounds; r++)); do
  hyperfine -N --style none --warmup 3 --runs "$per_round" \
    --export-json "$work/round$r.json" "${commands[@]}" >/dev/null
done

: >"$work/extra"
for i in "${!commands[@]}"; do
  read -r -a argv <<<"${commands[$i]}"
  peak=0
  for ((k = 0; k < 5; k++)); do
    /usr/bin/time -f "%M" -o "$work/mem" "${argv[@]}" >/dev/null 2>&1
    m=$(tail -1 "$work/mem")
    if ((m > peak)); then peak=$m; fi
  done
  libs=$(LD_DEBUG=libs "${argv[@]}" 2>&1 >/dev/null | grep -c "calling init" || true)
  echo "$peak $libs" >>"$work/extra"
done

python3 - "$work" "$rounds" "$files" "${labels[@]}" <<'EOF'
import json, statistics, sys
work, rounds, files, labels = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
times = [[] for _ in labels]
for r in range(rounds):
    for i, result in enumerate(json.load(open(f"{work}/round{r}.json"))["results"]):
        times[i] += result["times"]
extra = [line.split() for line in open(f"{work}/extra")]
floor = statistics.median(times[0])
print(f"start-up: {len(times[0])} runs of each in {rounds} rounds; a project of {files} files")
print(f"  {'command':<18} {'median ms':>9} {'min ms':>7} {'x ctags':>7} {'peak MB':>8} {'libraries':>9}")
for label, t, (peak, libs) in zip(labels, times, extra):
    median = statistics.median(t)
    print(f"  {label:<18} {median * 1000:9.1f} {min(t) * 1000:7.1f} {median / floor:7.2f} "
          f"{int(peak) / 1024:8.1f} {libs:>9}")
EOF
