#!/usr/bin/env bash
# Runs the USB suite (tests/usb) on a real Linux USB stack: Debian's kernel under qemu
# (TCG) with dummy_hcd, the boards served by tools/gadget over FunctionFS. Builds the
# initramfs in the build directory, boots with a hard time limit, prints the suite's
# output and exits non-zero on any failure. qemu never outlives this script.
#
#   vm/run-usb-tests.sh [--build-dir DIR] [--no-build] [--timeout SECONDS] [--filter GTEST]
#                       [--run PROGRAM] [--installed ROOT] [--flood-seconds N]
#                       [--unplug-cycles N]
#
# On a sanitizer build the fault table runs its representative group only (FaultsOnUsbFull
# is left out unless --filter names what to run; --filter '*' runs everything).
# --run runs that program of the build directory in the guest instead of the suite.
# --flood-seconds sets how long the hostile board floods (default 5), --unplug-cycles how
# often it is pulled out in the middle of its flood (default 10).
# --installed checks, instead of the suite, the package as installed in the system at
# ROOT (scripts/test-package --keep ROOT) on the real bus (vm/installed-check.sh).
# Needs what `scripts/install-deps.sh --vm` installs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
do_build=1
limit=600
filter=
run=
installed=
flood=
cycles=
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$2; shift 2 ;;
        --no-build) do_build=0; shift ;;
        --timeout) limit=$2; shift 2 ;;
        --filter) filter=$2; shift 2 ;;
        --run) run=$2; shift 2 ;;
        --installed) installed=$(realpath "$2"); shift 2 ;;
        --flood-seconds) flood=$2; shift 2 ;;
        --unplug-cycles) cycles=$2; shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--no-build] [--timeout S] [--filter GTEST] [--run PROGRAM] [--installed ROOT] [--flood-seconds N] [--unplug-cycles N]" >&2
           exit 2 ;;
    esac
done
start=$SECONDS

build=$(realpath -m "$build")
if [ "$do_build" -eq 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
    fi
    cmake --build "$build" --target korvel_usb_suite >/dev/null
fi
if [ -n "$installed" ]; then
    gadget=$build/tools/gadget/korvel-gadget
    if [ ! -x "$gadget" ] || [ ! -d "$installed/usr/bin" ]; then
        echo "run-usb-tests: --installed needs $gadget and an installed system at $installed" >&2
        exit 1
    fi
elif ! ls "$build"/tests/usb_*_test >/dev/null 2>&1; then
    echo "run-usb-tests: no tests/usb executables in $build" >&2
    exit 1
fi

# The newest installed Debian kernel that has the gadget modules.
kernel=
for image in $(ls /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    version=${image#/boot/vmlinuz-}
    if [ -f "/lib/modules/$version/kernel/drivers/usb/gadget/udc/dummy_hcd.ko" ]; then
        kernel=$image
        break
    fi
done
if [ -z "$kernel" ]; then
    echo "run-usb-tests: no kernel with dummy_hcd; run scripts/install-deps.sh --vm" >&2
    exit 1
fi

work=$build/vm
mkdir -p "$work"
vmlinux=$work/vmlinux-$version
if [ ! -s "$vmlinux" ] || [ "$kernel" -nt "$vmlinux" ]; then
    "$repo/vm/extract-vmlinux.sh" "$kernel" "$vmlinux"
fi

# The initramfs: static busybox, the init script and the modules needed to reach the
# 9p shares. Everything else comes from the host's /usr.
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{initbin,initmod,proc,sys,dev,mnt/etc,usr,etc,tmp,run,var,root}
cp /usr/bin/busybox "$root/initbin/busybox"
cp "$repo/vm/guest-init.sh" "$root/init"
cp "$repo/vm/tsan.supp" "$root/tsan.supp"
cp "$repo/vm/installed-check.sh" "$root/installed-check.sh"
chmod +x "$root/init"
for link in bin sbin lib lib32 lib64 libx32; do ln -s "usr/$link" "$root/$link"; done
for module in virtio_pci 9pnet_virtio 9p; do
    modprobe -S "$version" --show-depends "$module"
done | awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++' | while read -r module; do
    cp "$module" "$root/initmod/"
    basename "$module" >>"$root/initmod/order"
done
(cd "$root" && find . | cpio --quiet -o -H newc) >"$work/initramfs.cpio"

if [ -z "$filter" ] && grep -qE '^KORVEL_SANITIZE:STRING=.+' "$build/CMakeCache.txt" 2>/dev/null; then
    filter='-FaultsOnUsbFull.*'
fi
log=$work/console.log
cmdline="console=ttyS0 panic=-1 loglevel=3 korvel.build=$build"
if [ -n "$filter" ]; then cmdline="$cmdline korvel.filter=$filter"; fi
if [ -n "$run" ]; then cmdline="$cmdline korvel.run=$(realpath -m "$run")"; fi
if [ -n "$flood" ]; then cmdline="$cmdline korvel.flood=$flood"; fi
if [ -n "$cycles" ]; then cmdline="$cmdline korvel.cycles=$cycles"; fi
share() {  # tag path [readonly]
    local ro=
    if [ "${3:-}" = ro ]; then ro=,readonly=on; fi
    echo "-fsdev local,id=$1,path=$2,security_model=none$ro" \
         "-device virtio-9p-pci,fsdev=$1,mount_tag=$1"
}
shares="$(share usr /usr ro) $(share etc /etc ro) $(share build "$build")"
if [ -n "$installed" ]; then
    cmdline="$cmdline korvel.installed=$gadget"
    shares="$shares $(share installed "$installed" ro)"
fi

qemu_pid=
cleanup() {
    if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
        kill -KILL "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The PVM-backed /dev/kvm here cannot boot a stock kernel: TCG only.
# shellcheck disable=SC2086
timeout -k 5 "$limit" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1024 \
    -nodefaults -no-user-config -display none -monitor none -serial stdio -no-reboot \
    -kernel "$vmlinux" -initrd "$work/initramfs.cpio" -append "$cmdline" \
    $shares \
    </dev/null >"$log" 2>&1 &
qemu_pid=$!
set +e
wait "$qemu_pid"
qemu_status=$?
set -e
qemu_pid=

# The suite's own output, without the kernel's lines.
grep -vE '^\[ *[0-9]+\.[0-9]+\]' "$log" | sed -n '/^KORVEL-VM-RUN /,$p' | grep -v '^KORVEL-VM-STATUS' || true
status=$(sed -n 's/^KORVEL-VM-STATUS \([0-9]*\).*/\1/p' "$log" | tr -d '\r' | tail -n 1)
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed.*/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
echo "vm: $((SECONDS - start)) s"
if [ -z "$status" ]; then
    if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
        echo "run-usb-tests: the guest did not finish within $limit s" >&2
    else
        echo "run-usb-tests: the guest ended without a result (qemu status $qemu_status)" >&2
    fi
    tail -n 40 "$log" >&2
    echo "vm-usb: $passed passed, $((failed + 1)) failed"
    exit 1
fi
echo "vm-usb: $passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
