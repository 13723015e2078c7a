#!/usr/bin/env bash
# Installs every Debian package Veldrin needs to build, run and test, and only what is missing.
# Safe to run again. Uses sudo when not run as root.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
    libssh-dev libssl-dev libfuse3-dev fuse3 libsecret-1-dev libsdbus-c++-dev libsdbus-c++-bin
    libsystemd-dev nlohmann-json3-dev libutf8proc-dev liburiparser-dev libcli11-dev libmount-dev
    libglib2.0-dev libglib2.0-bin
    libgtest-dev googletest
    openssh-server openssh-client openssh-sftp-server sshfs
    dbus dbus-daemon gnome-keyring libsecret-tools procps psmisc attr python3 git sed coreutils
    mount util-linux ccache rsync rclone
    polkitd pkexec e2fsprogs
    zsh tmux libnss-wrapper
    qt6-base-dev qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools fonts-dejavu-core
    xvfb
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Each stage says what it does and, once done, how long it took.
stage_started=$SECONDS
stage() {
    stage_started=$SECONDS
    echo "==> $*"
}
stage_done() {
    echo "    done in $((SECONDS - stage_started)) s"
}

# One dpkg-query for all of them; a package it does not know is not listed at all.
declare -A installed=()
while read -r name status; do
    [ "$status" = "installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# The processes that hold apt's or dpkg's locks (unattended upgrades, a second terminal), as
# "pid (name)" words; empty when none does. The kernel's table of file locks names them.
lock_holders() {
    local file inode holders=()
    for file in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
        /var/cache/apt/archives/lock; do
        [ -e "$file" ] || continue
        inode=$(stat -c %i "$file")
        while read -r _ _ _ _ pid dev_inode _; do
            [ "${dev_inode##*:}" = "$inode" ] || continue
            holders+=("$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo '?'))")
        done </proc/locks
    done
    [ ${#holders[@]} -eq 0 ] || printf '%s\n' "${holders[@]}" | sort -u | paste -sd ' '
}

# Waits for another package manager to finish, saying which one, up to ten minutes; apt-get
# itself waits as long again should another one start meanwhile.
wait_for_package_manager() {
    local holders waited=0
    holders=$(lock_holders)
    [ -n "$holders" ] || return 0
    echo "Waiting for another package manager to finish: pid $holders"
    while [ -n "$holders" ] && [ $waited -lt 600 ]; do
        sleep 5
        waited=$((waited + 5))
        holders=$(lock_holders)
        if [ -n "$holders" ] && [ $((waited % 30)) -eq 0 ]; then
            echo "    still waiting after $waited s: pid $holders"
        fi
    done
}

apt_get() {
    wait_for_package_manager
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "${#missing[@]} Debian packages are missing: ${missing[*]}"
    stage "reading the package lists (apt-get update)"
    apt_get update -qq
    stage_done
    stage "installing ${#missing[@]} packages (apt-get install; a few minutes on a fresh machine)"
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    stage_done
else
    echo "All Debian packages Veldrin needs are installed."
fi

# Mounts by ordinary users need /dev/fuse open to everyone, as udev leaves it on a normal host.
if [ -c /dev/fuse ] && [ "$(stat -c %a /dev/fuse)" != "666" ]; then
    as_root chmod 0666 /dev/fuse
fi
