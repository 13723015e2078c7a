#!/usr/bin/env bash
# Configures and builds one tree:
#   scripts/build.sh <build-dir> [extra cmake arguments...] [-- targets...]
# Without targets ninja builds everything (the tests included). Ninja shows its progress on a
# terminal; the configuration step's output is kept for when it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
cmake_args=()
targets=()
while [ $# -gt 0 ]; do
    if [ "$1" = "--" ]; then
        shift
        targets=("$@")
        break
    fi
    cmake_args+=("$1")
    shift
done
# ccache, when installed, keeps compiled objects between builds and between clones: paths inside
# the tree are hashed relative to it.
if command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
fi
log=$(mktemp)
if ! cmake -S "$here" -B "$here/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${cmake_args[@]+"${cmake_args[@]}"} >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
ninja -C "$here/$dir" ${targets[@]+"${targets[@]}"}
