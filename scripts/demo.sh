#!/usr/bin/env bash
# The demo: installs what is missing, builds Veldrin, starts a throwaway OpenSSH server on
# loopback that serves a small demo tree, stores the credentials in the Secret Service, trusts
# the server's host key and mounts the tree as a volume.
#
#   ./scripts/demo.sh          set up, mount and list the demo tree
#   ./scripts/demo.sh stop     unmount and stop everything the demo started
#   ./scripts/demo.sh targets  print what the demo builds, one target a line
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
state=${XDG_RUNTIME_DIR:-/tmp}/veldrin-demo-$(id -u)
# VELDRIN_DEMO_BIN runs the programs of that folder as they are, without installing or building
# anything (how the project's tests run this script).
bin=${VELDRIN_DEMO_BIN:-"$here/build/bin"}

# What the demo runs, and only that: the three programs (veldrin, the module veldrin-sftp, the
# helper with the agent and the status window) and the delay proxy, which puts a round-trip time
# between the demo server and the volume (bench/run.sh). The tests are not built here.
demo_targets=(veldrin veldrin-sftp veldrin-helper veldrin-delay-proxy)
# The same folder and configuration as the first build of scripts/test.sh, which therefore finds
# these programs built; ccache (scripts/build.sh) serves whatever was compiled before.
build_args=(-DVELDRIN_WERROR=ON)

if [ "${1:-}" = "targets" ]; then
    printf '%s\n' "${demo_targets[@]}"
    exit 0
fi

# Each stage says what it does and, once done, how long it took.
stage_started=$SECONDS
stage() {
    stage_started=$SECONDS
    echo "==> $*"
}
stage_done() {
    echo "    done in $((SECONDS - stage_started)) s"
}

stop_demo() {
    [ -d "$state" ] || { echo "No demo is running."; return 0; }
    if [ -f "$state/mountpoint" ] && mountpoint -q "$(cat "$state/mountpoint")"; then
        fusermount3 -u "$(cat "$state/mountpoint")" || umount "$(cat "$state/mountpoint")" || true
    fi
    for pidfile in "$state"/*.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    rm -rf "$state"
    echo "Demo stopped."
}

if [ "${1:-}" = "stop" ]; then
    stop_demo
    exit 0
fi

demo_started=$SECONDS
if [ -z "${VELDRIN_DEMO_BIN:-}" ]; then
    stage "checking the Debian packages"
    "$here/scripts/setup.sh"
    stage_done
    stage "building ${demo_targets[*]} in build/ (the first time a few minutes; ccache keeps what was compiled)"
    "$here/scripts/build.sh" build "${build_args[@]}" -- "${demo_targets[@]}"
    stage_done
fi
[ -d "$state" ] && stop_demo >/dev/null
mkdir -p "$state" && chmod 700 "$state"

user=$(id -un)

# --- A Secret Service: the user's own, or a private one for the demo. ----------------------------
have_secrets() {
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1
}
if ! have_secrets; then
    echo "No Secret Service is running: starting a private one for the demo (its keyring lives in $state)."
    mkdir -p "$state/home" "$state/data" "$state/config"
    export XDG_DATA_HOME="$state/data" XDG_CONFIG_HOME="$state/config"
    export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$state}"
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$state/bus.address" \
        4>"$state/bus.pid"
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$state/bus.address")
    printf 'veldrin-demo\n' | HOME="$state/home" gnome-keyring-daemon --unlock \
        --components=secrets --foreground >/dev/null 2>&1 &
    echo $! >"$state/keyring.pid"
    for _ in $(seq 50); do have_secrets && break; sleep 0.1; done
    have_secrets || { echo "The private Secret Service did not start." >&2; exit 1; }
fi
echo "$DBUS_SESSION_BUS_ADDRESS" >"$state/bus"

# --- A throwaway OpenSSH server with a demo tree. ----------------------------------------------
stage "starting the demo server"
tree="$state/tree"
mkdir -p "$tree/Dokumente" "$tree/Bilder"
printf 'Hallo von Veldrin.\n' >"$tree/LIESMICH.txt"
printf 'Eine Notiz.\n' >"$tree/Dokumente/notiz.txt"
head -c 100000 /dev/urandom >"$tree/Bilder/rauschen.bin"

ssh-keygen -q -t ed25519 -N '' -f "$state/host_ed25519" -C veldrin-demo-host
ssh-keygen -q -t ed25519 -N '' -f "$state/client_ed25519" -C veldrin-demo-client
cp "$state/client_ed25519.pub" "$state/authorized_keys"
chmod 600 "$state/authorized_keys" "$state/host_ed25519"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$state/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $state/host_ed25519
PidFile $state/sshd.pid
AuthorizedKeysFile $state/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
/usr/sbin/sshd -f "$state/sshd_config" -E "$state/sshd.log"
for _ in $(seq 50); do [ -s "$state/sshd.pid" ] && break; sleep 0.1; done

url="sftp://$user@127.0.0.1:$port$tree"
mnt="$state/mnt"
mkdir -p "$mnt"
echo "$mnt" >"$state/mountpoint"

stage_done

# --- Credentials and trust. ---------------------------------------------------------------------
stage "checking and storing the credentials"
# (Input from /dev/null: on a terminal login would show the host key and ask about it itself.)
echo "First contact: the server's key is not trusted yet, so nothing is sent or stored:"
"$bin/veldrin" login "$url" --key "$state/client_ed25519" </dev/null || true
# The demo made the server's key itself, so it can check the offered one against it, as a user
# compares it with what the server's administrator says.
fingerprint=$(ssh-keygen -l -E sha256 -f "$state/host_ed25519.pub" | awk '{print $2}')
echo "The demo server's own key file says $fingerprint: trusting exactly that key."
"$bin/veldrin" login "$url" --key "$state/client_ed25519" --fingerprint "$fingerprint" </dev/null

stage_done

# --- Mount and show it working. ----------------------------------------------------------------
stage "mounting"
"$bin/veldrin-sftp" "$url" "$mnt"
stage_done
pgrep -f -n "veldrin-sftp $url" >"$state/module.pid" || true
echo
echo "Mounted $url"
echo "      at $mnt"
grep " $mnt " /proc/self/mounts || true
echo
ls -la "$mnt"
echo
echo "Ready in $((SECONDS - demo_started)) s."
echo "Unmount with:   fusermount3 -u '$mnt'"
echo "Stop the demo:  $here/scripts/demo.sh stop"
