#!/initbin/busybox sh
# PID 1 of the USB test guest. The host's /usr and /etc come in read-only over virtio-9p,
# the build directory read-write at its host path, so the guest runs this machine's own
# programs and i386 libraries. It brings up udev and a full-speed dummy USB bus with ten
# UDCs, runs every tests/usb executable and powers off. The host reads the outcome from
# the "KORVEL-VM-STATUS" line on the console.
B=/initbin/busybox
export PATH=/usr/sbin:/usr/bin:/initbin
export HOME=/root LANG=C.UTF-8
# Used only by a ThreadSanitizer build of the suite.
export TSAN_OPTIONS=suppressions=/tsan.supp

$B mount -t proc proc /proc
$B mount -t sysfs sysfs /sys
$B mount -t devtmpfs devtmpfs /dev
for module in $($B cat /initmod/order); do
    $B insmod "/initmod/$module"
done

arg() { $B sed -n "s/.*korvel\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
build=$(arg build)
filter=$(arg filter)
run=$(arg run)
installed=$(arg installed)
# The flood of tests/usb/hostile_device_test.cpp, in seconds, and its unplugs
# (scripts/long-runs --vm-flood).
flood=$(arg flood)
if [ -n "$flood" ]; then export KORVEL_FLOOD_SECONDS="$flood"; fi
cycles=$(arg cycles)
if [ -n "$cycles" ]; then export KORVEL_UNPLUG_CYCLES="$cycles"; fi
nine="trans=virtio,version=9p2000.L,msize=512000"

$B mount -t 9p -o "$nine,ro,cache=loose" usr /usr
$B mount -t 9p -o "$nine,ro,cache=loose" etc /mnt/etc
# /etc is a tmpfs of links into the host's, so that parts of it can be made writable.
$B mount -t tmpfs tmpfs /etc
for entry in /mnt/etc/* /mnt/etc/.[!.]*; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then $B ln -s "$entry" /etc/; fi
done
$B rm -f /etc/mtab /etc/usbdio
$B ln -s /proc/self/mounts /etc/mtab
$B mkdir -p /etc/usbdio
for dir in /tmp /run /var /dev/shm /root; do
    $B mkdir -p "$dir"
    $B mount -t tmpfs tmpfs "$dir"
done
$B mkdir -p /var/tmp /var/lib /var/log "$build"
$B mount -t 9p -o "$nine,cache=mmap" build "$build"

modprobe configfs
$B mount -t configfs configfs /sys/kernel/config
# Without udevd a running libusb context never hears of an unplug or a re-plug.
/usr/lib/systemd/systemd-udevd --daemon
# Twelve UDCs: the numbering test plugs in twelve boards, one more than ten on each side.
modprobe dummy_hcd is_high_speed=0 num=12
modprobe libcomposite
modprobe usb_f_fs
udevadm settle --timeout=30

status=0
cd /tmp
# korvel.installed names the gadget: the check of the installed package instead of the suite.
if [ -n "$installed" ]; then
    $B mkdir -p /installed
    $B mount -t 9p -o "$nine,ro,cache=loose" installed /installed
    echo "KORVEL-VM-RUN installed-check"
    /installed-check.sh "$installed" || status=1
    echo "KORVEL-VM-STATUS $status"
    $B sync
    $B poweroff -f
fi
# korvel.run names one program of the build to run instead of the suite (a benchmark).
tests="$build/tests/usb_*_test"
if [ -n "$run" ]; then tests=$run; fi
for test in $tests; do
    echo "KORVEL-VM-RUN $($B basename "$test")"
    if [ -n "$filter" ]; then
        "$test" --gtest_color=no "--gtest_filter=$filter" || status=1
    else
        "$test" --gtest_color=no || status=1
    fi
done
echo "KORVEL-VM-STATUS $status"
$B sync
$B poweroff -f
