#!/usr/bin/env bash
# Benchmarks Veldrin against sshfs and OpenSSH's own client on one loopback OpenSSH server, at
# round-trip times of 0, 20 and 50 ms, and writes the table to bench/results.md.
#
#   sudo bench/run.sh                  the full run (about 20 minutes on two cores)
#   sudo bench/run.sh --plan 0:1:60    one run at 0 ms only (RTT:RUNS:CAP,...)
#   bench/run.sh --report-only         the table again from bench/results.json, with the analysis
#
# Installs what is missing (scripts/setup.sh), builds the three executables it needs in
# build-bench/ and runs bench/bench.py as root: dropping the kernel's caches needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH "$0" "$@"
fi
if [ "${1:-}" != "--report-only" ]; then
    "$here/scripts/setup.sh"
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_TESTS=OFF \
        -DVELDRIN_WERROR=OFF >/dev/null
    if ! out=$(ninja -C "$build" veldrin veldrin-sftp veldrin-delay-proxy 2>&1); then
        printf '%s\n' "$out" >&2
        exit 1
    fi
fi
command="bench/run.sh${*:+ $*}"
exec python3 "$here/bench/bench.py" --bin "$build/bin" --out "$here/bench/results.md" \
    --notes "$here/bench/analysis.md" --raw "$here/bench/results.json" --command "$command" "$@"
