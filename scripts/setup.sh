#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing) and configures
# and builds the given targets in build/. Everything it prints goes to stderr,
# so callers keep a clean standard output.
set -euo pipefail
exec 3>&1 1>&2

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TAVRIN_BUILD_DIR:-$root/build}

packages=(
  g++ cmake ninja-build pkg-config git
  libsqlite3-dev libgit2-dev libmimalloc-dev nodejs npm
  nlohmann-json3-dev libcli11-dev libfmt-dev libre2-dev libssl-dev libexpected-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev
  libnotify-dev libayatana-appindicator3-dev libstb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Only the tests drive a browser, a virtual display and curl; the program needs none of them.
if [[ " $* " == *" all "* ]]; then
  packages+=(curl chromium xvfb xauth)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  # node and npm may come from elsewhere than Debian; only install them when absent.
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in
      nodejs) command -v node >/dev/null || filtered+=("$p") ;;
      npm) command -v npm >/dev/null || filtered+=("$p") ;;
      *) filtered+=("$p") ;;
    esac
  done
  if ((${#filtered[@]})); then
    echo "tavrin setup: installing ${filtered[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${filtered[@]}"
  fi
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Ninja's lines for a build with nothing to do (the glob re-check runs every time)
# are dropped, so an up-to-date `./tavrin <cmd>` prints nothing of its own; real
# work, cmake re-runs and errors still show as they happen.
cmake --build "$build_dir" --target "$@" 2>&1 |
  { grep --line-buffered -v -e '^ninja: no work to do\.$' -e '^\[[0-9]*/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; }
