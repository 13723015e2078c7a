#!/usr/bin/env bash
# The demo as the README gives it, on the programs of this build tree: its own OpenSSH server, the
# first contact refused, the key checked and trusted, the credentials checked and stored, the tree
# mounted and readable; then `demo.sh stop` takes it all away again.
#
#   demo-run-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# A runtime and state folder of its own, so that a demo the user runs is not touched, and no
# session bus: the demo then starts its private Secret Service.
scratch=$(mktemp -d /tmp/veldrin-demo-test.XXXXXX)
export XDG_RUNTIME_DIR=$scratch XDG_STATE_HOME=$scratch/state
unset DBUS_SESSION_BUS_ADDRESS
state=$scratch/veldrin-demo-$(id -u)
demo() { VELDRIN_DEMO_BIN="$build_dir/bin" timeout 120 bash "$source_dir/scripts/demo.sh" "$@"; }
cleanup() {
    demo stop >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

if ! output=$(demo 2>&1); then
    echo "$output"
    fail "the demo failed"
fi
echo "$output"
grep -q "^Ready in " <<<"$output" || fail "the demo did not say it is ready"
grep -q "not trusted" <<<"$output" || fail "the first contact was not refused"
grep -q "checked and stored" <<<"$output" || fail "the credentials were not checked and stored"
grep -q "<Default>\|<Error>" <<<"$output" && fail "log lines were shown among the demo's output"
mnt=$state/mnt
if mountpoint -q "$mnt"; then
    [ "$(cat "$mnt/LIESMICH.txt")" = "Hallo von Veldrin." ] || fail "the demo tree does not read back"
else
    fail "nothing is mounted at $mnt"
fi

demo stop || fail "demo.sh stop failed"
mountpoint -q "$mnt" 2>/dev/null && fail "the volume is still mounted after demo.sh stop"
[ -e "$state" ] && fail "demo.sh stop left $state"
[ $failed -eq 0 ] && echo "PASS"
exit $failed
