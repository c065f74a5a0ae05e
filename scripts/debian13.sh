#!/usr/bin/env bash
# Builds the project with Qt 6 and runs its tests, end-to-end layer included,
# in Debian 13's OBS 30 (Qt 6), inside a Debian 13 root kept under
# build/debian13. The root is made on first use from the mirror this machine's
# apt already uses and reused afterwards. Everything runs in a private mount
# namespace, so no mount outlives the script, however it ends.
# With arguments, runs them inside the root (in the project folder) instead.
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

make_root() {
  local mirror
  mirror=$(host_mirror)
  [ -n "$mirror" ] || { echo "No Debian mirror in this machine's apt sources" >&2; exit 1; }
  command -v debootstrap >/dev/null || bash scripts/install-deps.sh
  rm -rf "$root"
  mkdir -p "$base"
  local started=$SECONDS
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
    DEBIAN_FRONTEND=noninteractive npm_config_cafile=/etc/ssl/certs/ca-certificates.crt chroot "$root" "$@"
}

install_packages() {
  local wanted
  wanted=$(grep -v -e '^\s*#' -e '^\s*$' "$list")
  [ "$(cat "$root/.tavren-packages" 2>/dev/null)" = "$wanted" ] && return
  local started=$SECONDS
  in_root apt-get update -qq
  # shellcheck disable=SC2086
  in_root apt-get install -y -qq --no-install-recommends $wanted >"$base/apt.log" 2>&1 ||
    { tail -n 20 "$base/apt.log" >&2; exit 1; }
  printf '%s\n' "$wanted" >"$root/.tavren-packages"
  echo "Debian 13 packages installed in $((SECONDS - started)) s"
}

# The root trusts the certificate authorities this machine added to its own
# store, so npm reaches its registry from inside as it does from outside.
trust_machine_authorities() {
  [ -d /usr/local/share/ca-certificates ] || return 0
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  in_root update-ca-certificates >/dev/null 2>&1
}

[ -x "$root/usr/bin/apt-get" ] && [ -x "$root/usr/sbin/policy-rc.d" ] || make_root
trap unmount_all EXIT
mount_all
install_packages
trust_machine_authorities

if [ $# -gt 0 ]; then
  in_root bash -c 'cd /src && "$@"' bash "$@"
  exit
fi

jobs=$(nproc)
in_root bash -c "
  set -euo pipefail
  cd /src
  cmake -S . -B build/debian13/qt6 -DTAVREN_QT=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/debian13/qt6 -j$jobs
  listed=\$(ctest --test-dir build/debian13/qt6 -N -L e2e)
  case \"\$listed\" in
    *'Total Tests: 0'*) echo 'No end-to-end tests are registered for OBS 30' >&2; exit 1 ;;
  esac
  echo '== Tests, Qt 6 build in OBS 30 (Debian 13)'
  ctest --test-dir build/debian13/qt6 --output-on-failure -j$jobs | tee build/debian13/qt6/ctest.log
"
