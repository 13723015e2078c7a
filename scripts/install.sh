#!/usr/bin/env bash
# Installs Veldrin: the Debian packages it needs, a build of the three programs, and
# `cmake --install` into /usr/local (or the prefix given: scripts/install.sh --prefix /opt/veldrin).
# Uses sudo when not run as root. The build is the one of the demo and the tests (build/, the same
# configuration), so what they built is not built again; the tests themselves are not built. Afterwards `veldrin login URL` and `veldrin mount URL` work for every user of the
# machine, and `mount -t fuse.veldrinsftp URL FOLDER` through the mount helper.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=/usr/local
if [ "${1:-}" = "--prefix" ] && [ -n "${2:-}" ]; then prefix=$2; fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

"$here/scripts/setup.sh"
started=$SECONDS
echo "==> building veldrin, veldrin-sftp and veldrin-helper in build/"
"$here/scripts/build.sh" build -DVELDRIN_WERROR=ON -- veldrin veldrin-sftp veldrin-helper
echo "    done in $((SECONDS - started)) s"
echo "==> installing into $prefix"
as_root cmake --install "$here/build" --prefix "$prefix" >/dev/null
echo "Installed. Next: veldrin login sftp://user@host  and  veldrin mount sftp://user@host"
echo "The status window: veldrin window (or the menu entry \"Veldrin Helper\")."
