#!/usr/bin/env bash
# Builds the project with Qt 6 and runs its tests, end-to-end layer included,
# in Debian 13's OBS 30 (Qt 6), inside a Debian 13 root kept under
# build/debian13. The root is made on first use from the mirror this machine's
# apt already uses and reused afterwards. Everything runs in a private mount
# namespace, so no mount outlives the script, however it ends.
# With --build, only builds there; with other arguments, runs them inside the
# root (in the project folder) instead.
# TAVREN_DEBIAN13_ROOT names another root to use (one shared by several
# checkouts of the project).
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
base=$project/build/debian13
root=${TAVREN_DEBIAN13_ROOT:-$base/root}
list=scripts/packages-debian13.txt
mkdir -p "$base"

unmount_all() {
  { findmnt -rn -o TARGET | grep -F "$root/" || true; } | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
}

if [ "${TAVREN_IN_MOUNTNS:-}" != 1 ]; then
  # Mounts left by an older run outside a private namespace must not stack.
  unmount_all
  exec unshare -m --propagation private env TAVREN_IN_MOUNTNS=1 "$0" "$@"
fi

# The first Debian archive (not the security archive) of the machine's own
# apt sources, one-line or deb822.
host_mirror() {
  {
    sed -nE 's/^deb(\s+\[[^]]*\])?\s+(\S+)\s.*/\2/p' /etc/apt/sources.list 2>/dev/null || true
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -nE 's/^URIs:\s*//p' | tr ' ' '\n'
  } | grep -v -e security -e '^$' | head -n 1
}

# The root is thrown away rather than repaired: dpkg need not sync every
# file (one sync follows the whole installation), and it holds no
# documentation, manual pages or translations. Written before debootstrap, so
# its own package installation runs that way too.
throwaway_settings() {
  mkdir -p "$root/etc/dpkg/dpkg.cfg.d" "$root/etc/apt/apt.conf.d"
  cat >"$root/etc/dpkg/dpkg.cfg.d/tavren" <<'EOF'
force-unsafe-io
path-exclude=/usr/share/doc/*
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
EOF
  cat >"$root/etc/apt/apt.conf.d/90tavren" <<'EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
EOF
}

make_root() {
  local mirror
  mirror=$(host_mirror)
  [ -n "$mirror" ] || { echo "No Debian mirror in this machine's apt sources" >&2; exit 1; }
  command -v debootstrap >/dev/null || bash scripts/install-deps.sh
  rm -rf "$root"
  mkdir -p "$base"
  local started=$SECONDS
  throwaway_settings
  debootstrap --variant=minbase trixie "$root" "$mirror" >"$base/debootstrap.log" 2>&1 ||
    { tail -n 20 "$base/debootstrap.log" >&2; exit 1; }
  echo "Debian 13 root made in $((SECONDS - started)) s"
  # Services of installed packages never start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
}

mount_all() {
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mkdir -p "$root/src"
  mount --bind "$project" "$root/src"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}

in_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive chroot "$root" "$@"
}

# Debian 13's libgstreamer-plugins-bad1.0-dev depends on OpenCV's development
# files (and through them on VTK, GDAL, MPI and ROCm: about 160 packages,
# 730 MB) for the one library of it that wraps OpenCV, which nothing here
# uses. A local package stands in for both, so only the WebRTC headers and
# their real dependencies come.
stand_in_for_opencv() {
  local version folder=/var/tmp/tavren-opencv-stand-in
  version=$(in_root apt-cache show --no-all-versions libgstreamer-plugins-bad1.0-dev | sed -n 's/^Version: //p')
  [ -n "$version" ] || { echo "Debian 13 has no libgstreamer-plugins-bad1.0-dev" >&2; exit 1; }
  mkdir -p "$root$folder/DEBIAN"
  cat >"$root$folder/DEBIAN/control" <<EOF
Package: tavren-opencv-stand-in
Version: 1
Architecture: all
Maintainer: Tavren <tavren@localhost>
Provides: libopencv-dev (= 4.10.0), libgstreamer-opencv1.0-0 (= $version)
Description: stands in for OpenCV in the Tavren test root
EOF
  in_root dpkg-deb --build "$folder" "$folder.deb" >/dev/null
  in_root dpkg -i "$folder.deb" >"$base/apt.log"
  rm -rf "$root$folder" "$root$folder.deb"
}

install_packages() {
  local wanted
  wanted=$(grep -v -e '^\s*#' -e '^\s*$' "$list")
  # A root that already holds more (made from a longer list, or shared with
  # other checkouts) is left as it is.
  local missing
  missing=$(comm -13 <(sort "$root/.tavren-packages" 2>/dev/null || true) <(sort -u <<<"$wanted"))
  [ -z "$missing" ] && return
  local started=$SECONDS
  in_root apt-get update -qq
  stand_in_for_opencv
  # shellcheck disable=SC2086
  in_root apt-get install -y -qq --download-only $wanted >>"$base/apt.log" 2>&1 ||
    { tail -n 20 "$base/apt.log" >&2; exit 1; }
  local downloaded=$SECONDS
  # shellcheck disable=SC2086
  in_root apt-get install -y -qq $wanted >>"$base/apt.log" 2>&1 ||
    { tail -n 20 "$base/apt.log" >&2; exit 1; }
  in_root apt-get clean
  sync -f "$root"
  local installed
  installed=$(cat "$root/.tavren-packages" 2>/dev/null || true)
  printf '%s\n%s\n' "$installed" "$wanted" | sed '/^$/d' | sort -u >"$root/.tavren-packages"
  echo "Debian 13 packages downloaded in $((downloaded - started)) s, installed in $((SECONDS - downloaded)) s"
}

# The browser tests drive Chromium through playwright-core, plain JavaScript
# that this machine's npm installs into the Qt 6 build tree: the root needs
# Node.js only (Debian 13's npm would bring some 350 packages).
install_browser_driver() {
  local browser=build/debian13/qt6/tests/e2e/video/browser
  if cmp -s tests/e2e/video/package-lock.json "$browser/package-lock.json" &&
    [ -f "$browser/node_modules/playwright-core/package.json" ]; then
    return
  fi
  command -v npm >/dev/null || bash scripts/install-deps.sh
  mkdir -p "$browser"
  cp tests/e2e/video/package.json tests/e2e/video/package-lock.json "$browser/"
  npm ci --prefix "$browser" --ignore-scripts --no-audit --no-fund --loglevel=error
}

[ -x "$root/usr/bin/apt-get" ] && [ -x "$root/usr/sbin/policy-rc.d" ] || make_root
trap unmount_all EXIT
mount_all
install_packages
install_browser_driver

build_in_root() {
  in_root bash -c "
    set -euo pipefail
    cd /src
    bash scripts/build-tests.sh build/debian13/qt6 6
  "
}

case "${1:-}" in
  --build)
    build_in_root
    exit
    ;;
  ?*)
    in_root bash -c 'cd /src && "$@"' bash "$@"
    exit
    ;;
esac

build_in_root
in_root bash -c "
  set -euo pipefail
  cd /src
  listed=\$(ctest --test-dir build/debian13/qt6 -N -L e2e)
  case \"\$listed\" in
    *'Total Tests: 0'*) echo 'No end-to-end tests are registered for OBS 30' >&2; exit 1 ;;
  esac
  echo '== Tests, Qt 6 build in OBS 30 (Debian 13)'
  bash scripts/run-tests.sh build/debian13/qt6
"
