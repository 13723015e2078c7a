#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test; then builds again
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test once more; last, fuzzes
# the SFTP client for a minute.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"

jobs=$(nproc)
# Runs a build step with its output in a file, shown only when the step fails (then the compiler's
# errors are what the run ends with).
quietly() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
echo "building… (a few minutes)"
quietly "$here/scripts/build.sh" build -DVELDRIN_WERROR=ON
echo "running the tests… (several minutes)"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

echo "building with AddressSanitizer and UBSan… (a few minutes)"
quietly "$here/scripts/build.sh" build-asan -DVELDRIN_WERROR=ON -DVELDRIN_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug
echo "running the tests under the sanitizers… (several minutes)"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")
# Bounded fuzzing of the SFTP client's receive path with libFuzzer (clang). Only the fuzzer's own
# targets are built, so the rest of the tree need not compile with clang. The corpus grows in the
# build directory between runs; a crash leaves its input there as crash-*.
echo "fuzzing the SFTP client for a minute…"
quietly cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELDRIN_FUZZ=ON -DVELDRIN_TESTS=OFF
quietly ninja -C "$here/build-fuzz" fuzz_sftp_receive
mkdir -p "$here/build-fuzz/corpus-sftp"
"$here/build-fuzz/bin/fuzz_sftp_receive" -max_total_time=60 -rss_limit_mb=512 \
    -artifact_prefix="$here/build-fuzz/" -print_final_stats=1 \
    "$here/build-fuzz/corpus-sftp" "$here/tests/fuzz/corpus/sftp_receive"
echo "All tests passed (plain and sanitizer builds, 60 s of fuzzing)."
