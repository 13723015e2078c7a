#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test; then builds again
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test once more.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"

jobs=$(nproc)
"$here/scripts/build.sh" build -DVELDRIN_WERROR=ON
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

"$here/scripts/build.sh" build-asan -DVELDRIN_WERROR=ON -DVELDRIN_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")
echo "All tests passed (plain and sanitizer builds)."
