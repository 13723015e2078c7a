#!/usr/bin/env bash
# Installs what is missing, checks the layout of the C++ files, builds with warnings as errors,
# runs every test; then builds again under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test once more; then runs the threaded tests under ThreadSanitizer; last, fuzzes the
# SFTP client for a minute.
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
# Every C++ file of the tree as clang-format (the repository's .clang-format) lays it out.
echo "checking the layout of the C++ files…"
# A tree that is not a git checkout (an unpacked archive) is checked file by file as found.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$here" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
else
    find "$here" -path "$here/build*" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 clang-format --dry-run --Werror
fi

# The same folder and configuration as the demo's build (scripts/demo.sh), so that what the demo
# built is reused.
echo "building… (a few minutes)"
quietly "$here/scripts/build.sh" build -DVELDRIN_WERROR=ON
echo "running the tests… (several minutes)"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

echo "building with AddressSanitizer and UBSan… (a few minutes)"
quietly "$here/scripts/build.sh" build-asan -DVELDRIN_WERROR=ON -DVELDRIN_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug
echo "running the tests under the sanitizers… (several minutes)"
# The terminal tests give the agent a test user database through LD_PRELOAD (nss_wrapper), which
# puts that library before the sanitizer's runtime; it replaces no allocation function, so the
# sanitizer's check of the library order is switched off rather than the agent left untested.
(cd "$here/build-asan" &&
    ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
        LSAN_OPTIONS=suppressions=$here/tests/sanitizers/lsan.supp \
        ctest --output-on-failure -j "$jobs")
# ThreadSanitizer over the tests whose code runs on several threads: the task pool, the SFTP
# client and its I/O thread, the connection, the volume's tasks, the FUSE host's workers and the
# agent. Processes the tests start (the module, the agent) write their reports to tsan-logs/.
# Only these tests and the programs they start are built: the FUSE test's in-memory host, the
# helper (copied into the agent tests' bundles, where it runs as the agent and starts the module),
# the stand-in module and the second client of the agent tests, veldrin-sftp and veldrin, and the
# delay proxy that the mount tests' harness can start.
threaded_tests=(test_task_pool test_sftp_client test_session test_volume test_fuse_host
    agent_unit_test agent_service_test agent_mount_test agent_sftp_test agent_desktop_test
    test_mount_changes)
started_programs=(veldrin-fuse-memhost veldrin-helper fake-veldrin-sftp agent_test_client
    veldrin-sftp veldrin veldrin-delay-proxy)
echo "building the threaded tests with ThreadSanitizer… (a few minutes)"
quietly "$here/scripts/build.sh" build-tsan -DVELDRIN_WERROR=ON -DVELDRIN_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=Debug -- "${threaded_tests[@]}" "${started_programs[@]}"
threaded="^($(IFS='|'; echo "${threaded_tests[*]}"))\$"
echo "running the threaded tests under ThreadSanitizer… (several minutes)"
rm -rf "$here/build-tsan/tsan-logs" && mkdir -p "$here/build-tsan/tsan-logs"
if ! (cd "$here/build-tsan" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/sanitizers/tsan.supp log_path=$here/build-tsan/tsan-logs/report" \
        ctest --output-on-failure -j "$jobs" -R "$threaded"); then
    cat "$here/build-tsan/tsan-logs/"report.* 2>/dev/null || true
    exit 1
fi
if compgen -G "$here/build-tsan/tsan-logs/report.*" >/dev/null; then
    echo "ThreadSanitizer reported in a process the tests started:"
    cat "$here/build-tsan/tsan-logs/"report.*
    exit 1
fi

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
echo "All tests passed (plain, AddressSanitizer and ThreadSanitizer builds, 60 s of fuzzing)."
