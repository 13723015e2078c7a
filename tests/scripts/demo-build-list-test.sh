#!/usr/bin/env bash
# The demo builds the programs it runs and nothing else: every command ninja would run for the
# demo's targets (`scripts/demo.sh targets`) in this build tree, checked for the programs and for
# anything of the tests (their sources, their objects, GoogleTest).
#
#   demo-build-list-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

mapfile -t targets < <(bash "$source_dir/scripts/demo.sh" targets)
echo "the demo builds: ${targets[*]}"
[ ${#targets[@]} -gt 0 ] || fail "the demo names no targets"

commands=$(ninja -C "$build_dir" -t commands "${targets[@]}")
for program in veldrin veldrin-sftp veldrin-helper veldrin-delay-proxy; do
    grep -q -- "-o bin/$program " <<<"$commands" || fail "$program is not linked"
done
if tests=$(grep -E -- "$source_dir/tests/|(^| )tests/[^ ]*CMakeFiles/|gtest" <<<"$commands"); then
    fail "the demo's build compiles or links tests: $(wc -l <<<"$tests") commands, the first:"
    head -n 1 <<<"$tests"
fi
echo "$(wc -l <<<"$commands") commands"
exit $failed
