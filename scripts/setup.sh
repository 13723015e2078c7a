#!/usr/bin/env bash
# Installs every Debian package Veldrin needs to build, run and test, and only what is missing.
# Safe to run again. Uses sudo when not run as root.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
    libssh-dev libssl-dev libfuse3-dev fuse3 libsecret-1-dev libsdbus-c++-dev libsdbus-c++-bin
    libsystemd-dev nlohmann-json3-dev libutf8proc-dev liburiparser-dev libcli11-dev libmount-dev
    libglib2.0-dev
    libgtest-dev googletest
    openssh-server openssh-client openssh-sftp-server sshfs
    dbus dbus-daemon gnome-keyring libsecret-tools procps psmisc attr python3 git sed coreutils
    mount util-linux ccache rsync
    polkitd pkexec e2fsprogs
    zsh tmux libnss-wrapper
    qt6-base-dev qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools fonts-dejavu-core
    xvfb
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

# Another package manager run (unattended upgrades, a second terminal) holds apt's lock: wait for
# it, up to ten minutes, instead of failing at once.
apt_get() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing packages… (${#missing[@]} missing: ${missing[*]})"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Mounts by ordinary users need /dev/fuse open to everyone, as udev leaves it on a normal host.
if [ -c /dev/fuse ] && [ "$(stat -c %a /dev/fuse)" != "666" ]; then
    as_root chmod 0666 /dev/fuse
fi
