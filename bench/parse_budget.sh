#!/usr/bin/env bash
# What a file of invalid syntax costs `tavrin power-up`, against valid code of the same
# language and size: a tree of one file each, Python and Rust, at 64 KiB, 256 KiB and 1 MiB.
# Invalid Python is one line of numbers ("0 1 2 3 …"), invalid Rust one identifier per line:
# long runs of tokens the grammar cannot place, on which the parser's error recovery is
# quadratic. Prints the median wall time of each case and its ratio to the valid file of the
# same language and size; with --vs, the same for a second program, in the same run, each
# case timed for both programs in turn.
#
#   bench/parse_budget.sh [--runs N] [--vs OTHER_TAVRIN]
#
# Options:
#   --runs N   runs of each case (default 3)
#   --vs BIN   also time BIN (for example another checkout's build/tavrin)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bdir=${TAVRIN_BUILD_DIR:-$root/build}

runs=3 other=""
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --vs) other=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" tavrin >&2
command -v python3 >/dev/null || { echo "parse_budget.sh needs python3" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/trees" <<'EOF'
import os, sys
out = sys.argv[1]
def fill(unit, size):
    parts, length, i = [], 0, 0
    while length < size:
        part = unit(i)
        parts.append(part)
        length += len(part)
        i += 1
    return "".join(parts)
shapes = {
    ("python", "invalid"): lambda i: f"{i} ",
    ("python", "valid"): lambda i: (
        f"class Record{i}:\n    \"\"\"A record.\"\"\"\n\n    def total_{i}(self, a, b=1):\n"
        f"        x = a + b * {i}\n        return [x, \"s{i}\", {{\"k\": x}}]\n\n\n"
        f"def make_{i}(v):\n    return Record{i}().total_{i}(v)\n\n\n"),
    ("rust", "invalid"): lambda i: f"ident{i}\n",
    ("rust", "valid"): lambda i: (
        f"/// A record.\npub struct Record{i} {{\n    a: u32,\n    b: Vec<String>,\n}}\n\n"
        f"impl Record{i} {{\n    pub fn total_{i}(&self, x: u32) -> u32 {{\n"
        f"        let y = self.a + x * {i};\n        if y > 3 {{ y }} else {{ 0 }}\n    }}\n}}\n\n"
        f"fn make_{i}(v: u32) -> u32 {{\n    Record{i} {{ a: v, b: vec![] }}.total_{i}(v)\n}}\n\n"),
}
for kib in (64, 256, 1024):
    for (language, kind), unit in shapes.items():
        text = fill(unit, kib * 1024)[: kib * 1024]
        if kind == "invalid" and language == "python":
            text = text.rstrip() + "\n"
        d = os.path.join(out, f"{kib}-{language}-{kind}")
        os.makedirs(d)
        ext = "py" if language == "python" else "rs"
        with open(os.path.join(d, f"data.{ext}"), "w") as f:
            f.write(text)
EOF

programs=("$bdir/tavrin")
[ -z "$other" ] || programs+=("$other")
now() { date +%s.%N; }
# Prints the wall time of one power-up of a fresh copy of the tree.
power_up() {  # program tree
  rm -rf "$2/.tavrin" "$2/Tavrin.toml"
  local t0 t1
  t0=$(now)
  env HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" ANTIGRAVITY_KI_DIR="$work/ki" \
    "$1" power-up "$2" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/results"
for tree in "$work"/trees/*; do
  case=$(basename "$tree")
  for ((p = 0; p < ${#programs[@]}; p++)); do : >"$work/t$p"; done
  for ((r = 0; r < runs; r++)); do
    for ((p = 0; p < ${#programs[@]}; p++)); do power_up "${programs[$p]}" "$tree" >>"$work/t$p"; done
  done
  line="$case"
  for ((p = 0; p < ${#programs[@]}; p++)); do line+=" $(median <"$work/t$p")"; done
  echo "$line" >>"$work/results"
done

echo "tavrin power-up of one file, median of $runs runs (seconds; x: against valid code of the same language and size)"
printf '%-8s %-7s %-8s %14s' size language syntax "this build"
[ -z "$other" ] || printf ' %14s' "--vs"
printf '\n'
for kib in 64 256 1024; do
  for language in python rust; do
    for syntax in valid invalid; do
      read -r _ a b < <(grep "^$kib-$language-$syntax " "$work/results")
      read -r _ va vb < <(grep "^$kib-$language-valid " "$work/results")
      printf '%-8s %-7s %-8s %7.2f (%4.1fx)' "$kib KiB" "$language" "$syntax" "$a" "$(echo "$a / $va" | bc -l)"
      [ -z "$other" ] || printf ' %7.2f (%4.1fx)' "$b" "$(echo "$b / $vb" | bc -l)"
      printf '\n'
    done
  done
done
[ -z "$other" ] || echo "--vs: $other"
