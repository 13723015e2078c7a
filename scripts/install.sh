#!/usr/bin/env bash
# Installs Veldrin: the Debian packages it needs, a release build, and `cmake --install` into
# /usr/local (or the prefix given: scripts/install.sh --prefix /opt/veldrin). Uses sudo when not
# run as root. Afterwards `veldrin login URL` and `veldrin mount URL` work for every user of the
# machine, and `mount -t fuse.veldrinsftp URL FOLDER` through the mount helper.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=/usr/local
if [ "${1:-}" = "--prefix" ] && [ -n "${2:-}" ]; then prefix=$2; fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

"$here/scripts/setup.sh"
echo "building… (a few minutes)"
cmake -S "$here" -B "$here/build-install" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELDRIN_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
ninja -C "$here/build-install" -j "$(nproc)" veldrin veldrin-sftp veldrin-helper >/dev/null
echo "installing into $prefix…"
as_root cmake --install "$here/build-install" >/dev/null
echo "Installed. Next: veldrin login sftp://user@host  and  veldrin mount sftp://user@host"
