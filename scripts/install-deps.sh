#!/usr/bin/env bash
# Makes a fresh Debian 12 machine able to build and test everything here.
# Idempotent; run as root. With --vm it also installs what the USB test VM needs, with
# --package what the Debian package and its install test need, with --coverage what
# scripts/coverage needs.
set -euo pipefail

want_vm=0
want_package=0
want_coverage=0
for arg in "$@"; do
  case "$arg" in
    --vm) want_vm=1 ;;
    --package) want_package=1 ;;
    --coverage) want_coverage=1 ;;
    *) echo "usage: $0 [--vm] [--package] [--coverage]" >&2; exit 2 ;;
  esac
done

libs="libboost-dev libboost-thread-dev libboost-date-time-dev libboost-filesystem-dev
      libboost-system-dev libboost-chrono-dev libusb-1.0-0-dev libtinyxml-dev
      libtinyxml2-dev libgtest-dev libgmock-dev libhidapi-dev libedit-dev"
# gnuplot-nox renders the benchmarks' plots; linux-perf profiles them.
pkgs="g++-multilib cmake ninja-build pkgconf pkgconf:i386 file valgrind libc6-dbg:i386
      clang libclang-rt-14-dev clang-format gnuplot-nox linux-perf"
for l in $libs; do pkgs="$pkgs $l:i386 $l:amd64"; done
if [ "$want_vm" -eq 1 ]; then
  # xz-utils and zstd: Debian's kernel image is packed with one of them, and a minimal
  # system has neither.
  pkgs="$pkgs qemu-system-x86 linux-image-amd64 busybox-static cpio kmod udev xz-utils zstd"
fi

if [ "$want_package" -eq 1 ]; then
  # Building, checking and trying out the Debian package in a fresh Debian 12.
  pkgs="$pkgs dpkg-dev fakeroot lintian debootstrap"
fi

if [ "$want_coverage" -eq 1 ]; then
  pkgs="$pkgs gcovr"
fi

missing=""
for p in $pkgs; do
  # dpkg-query wants the arch only for foreign packages; try both spellings.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing; run this as root to install them" >&2
  exit 1
fi

# The :i386 names exist only once the architecture is known to apt.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt (a fresh machine's unattended upgrades, a parallel job) may hold the locks:
# wait for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=900)
# apt's own output goes to a log that a failure names; a fresh machine takes minutes here.
log=$(mktemp --suffix=.log /tmp/korvel-install-deps.XXXXXX)
deadline=$((SECONDS + 900))
echo "install-deps: updating apt's package lists …"
until apt-get "${lock_wait[@]}" update -q >>"$log" 2>&1; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    tail -n 20 "$log" >&2
    echo "install-deps: apt-get update kept failing for 900 s; its whole output is in $log" >&2
    exit 1
  fi
  echo "install-deps: apt-get update failed (a held lock?); trying again in 15 s" >&2
  sleep 15
done
# shellcheck disable=SC2086
set -- $missing
echo "install-deps: installing $# packages with apt-get …"
if ! apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "$@" >>"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "install-deps: apt-get could not install them; its whole output is in $log" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: installed $# packages"
