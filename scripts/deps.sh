#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: packages already present are
# skipped, and apt-get runs (after one update) only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev libpcre2-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev
  libcurl4-openssl-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-wqy-microhei
  python3 tmux
  util-linux  # flock(1): the controller service holds output-folder locks through it
)
# The controller service's SQLite binding is compiled against the headers of the node that runs it (node-gyp also
# needs python3, make and g++). Node.js builds that ship their headers need nothing more.
if [ ! -f /usr/include/node/node.h ]; then
  packages+=(libnode-dev)
fi
# `deps.sh fuzz` adds the compiler and runtime of the libFuzzer targets.
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
