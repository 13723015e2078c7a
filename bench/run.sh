#!/usr/bin/env bash
# Benchmarks Veldrin against sshfs, rclone mount (two cache modes) and OpenSSH's own client on one
# loopback OpenSSH server, at round-trip times of 20 and 50 ms, as root and as an ordinary user,
# and writes the table and the goals to bench/results.md (the figures to bench/results.json).
#
#   sudo bench/run.sh                  the full run (about an hour here; results.md says how long)
#   sudo bench/run.sh --plan 20:1:2    one run at 20 ms only (RTT:RUNS:CAP,...)
#   sudo bench/run.sh --sections root  only the rows as root (root, user or both)
#   sudo bench/run.sh --parallel       both sections at the same time, as two processes (about
#                                      half the time; they share the machine, so each row's
#                                      contenders still take turns within its own section)
#   sudo bench/run.sh --rows cat,find  only these rows (keys in bench/bench.py's ROWS)
#   sudo bench/run.sh --contenders sshfs   Veldrin against sshfs only
#   sudo bench/run.sh --veldrin-options channels=4   Veldrin's mount options for this run
#   bench/run.sh --report-only         the report again from bench/results.json
#
# Installs what is missing (scripts/setup.sh), builds the three executables it needs in
# build-bench/ (two compile jobs, through ccache when it is installed) and runs bench/bench.py as
# root: setting the mounts' readahead and running the ordinary user's rows need root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"

if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=PATH "$0" "$@"
fi
if [ "${1:-}" != "--report-only" ]; then
    "$here/scripts/setup.sh"
    if command -v ccache >/dev/null; then
        export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    fi
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_TESTS=OFF \
        -DVELDRIN_WERROR=OFF >/dev/null
    if ! out=$(ninja -j2 -C "$build" veldrin veldrin-sftp veldrin-delay-proxy 2>&1); then
        printf '%s\n' "$out" >&2
        exit 1
    fi
fi
command="bench/run.sh${*:+ $*}"
if [ "${1:-}" = "--parallel" ]; then
    shift
    for arg in "$@"; do
        case "$arg" in
        --sections* | --out* | --raw* | --report-only)
            echo "bench/run.sh: --parallel runs both sections itself and writes bench/results.*" >&2
            exit 2
            ;;
        esac
    done
    pids=()
    for section in root user; do
        python3 "$here/bench/bench.py" --bin "$build/bin" --sections "$section" \
            --out "$build/results-$section.md" --raw "$build/results-$section.json" \
            --notes "$here/bench/analysis.md" --command "$command" "$@" \
            >"$build/bench-$section.log" 2>&1 &
        pids+=($!)
    done
    trap 'kill -TERM "${pids[@]}" 2>/dev/null; wait' INT TERM
    failed=0
    for i in 0 1; do
        wait "${pids[$i]}" || failed=1
    done
    trap - INT TERM
    if [ "$failed" -ne 0 ]; then
        echo "bench/run.sh: a section failed; its log: $build/bench-{root,user}.log" >&2
        tail -n 20 "$build"/bench-*.log >&2
        exit 1
    fi
    exec python3 "$here/bench/bench.py" --bin "$build/bin" --report-only --command "$command" \
        --raw "$build/results-root.json,$build/results-user.json" \
        --out "$here/bench/results.md" --notes "$here/bench/analysis.md" \
        --save-raw "$here/bench/results.json"
fi
exec python3 "$here/bench/bench.py" --bin "$build/bin" --out "$here/bench/results.md" \
    --notes "$here/bench/analysis.md" --raw "$here/bench/results.json" --command "$command" "$@"
