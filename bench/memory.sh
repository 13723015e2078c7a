#!/usr/bin/env bash
# Memory and threads of veldrin-sftp under 8 writers and 8 readers on a 20,000-entry folder, and
# after the load (bench/memory.py). Builds veldrin and veldrin-sftp in build-bench/ unless --bin is
# given.
#
#   sudo bench/memory.sh [--seconds 120] [--idle 30] [--out figures.json] [--bin DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH "$0" "$@"
fi
case " $* " in
*" --bin "*) ;;
*)
    "$here/scripts/setup.sh"
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_TESTS=OFF \
        -DVELDRIN_WERROR=OFF >/dev/null
    if ! out=$(ninja -C "$build" veldrin veldrin-sftp 2>&1); then
        printf '%s\n' "$out" >&2
        exit 1
    fi
    set -- --bin "$build/bin" "$@"
    ;;
esac
exec python3 "$here/bench/memory.py" "$@"
