#!/usr/bin/env bash
# In the USB test guest (vm/run-usb-tests.sh --installed): the package as apt installed it
# in a fresh Debian 12, shared at /installed, on the real bus. The installed udev rule
# gives the gadget board's node to group korvel; a user of that group lists the board
# with the installed korvel-boards, opens it with the installed korvel-host and korvel.so
# and switches an output, which the board shows; a user outside the group gets the
# documented refusal. Runs as root; prints "installed: ..." lines and exits non-zero on
# the first failure.
#
#   installed-check.sh GADGET
set -euo pipefail
gadget=$1
pkg=/installed
member=4243 other=4244
limit=120  # seconds for any one step: the kernel, udev and the plug-in under emulation
fail() { echo "installed: FAILED: $*"; exit 1; }

rule=$pkg/usr/lib/udev/rules.d/60-korvel.rules
[ -f "$rule" ] || rule=$pkg/lib/udev/rules.d/60-korvel.rules
[ -f "$rule" ] || fail "no udev rule installed"
group=$(grep '^korvel:' "$pkg/etc/group") || fail "the package made no group korvel"
gid=$(cut -d: -f3 <<<"$group")

# The guest's udevd resolves the rule's group in the installed system's groups, as it
# would there (the build machine's groups may give korvel's number to another name).
ln -sf "$pkg/etc/group" /etc/group
mkdir -p /run/udev/rules.d
ln -sf "$rule" /run/udev/rules.d/60-korvel.rules
udevadm control --reload

# The installed system is read-only; what its programs write goes to tmpfs.
mount -t proc proc "$pkg/proc"
mount --bind /sys "$pkg/sys"
mount --bind /dev "$pkg/dev"
mount --bind /run "$pkg/run"
mount -t tmpfs -o mode=1777 tmpfs "$pkg/tmp"
mount -t tmpfs -o "mode=2775,gid=$gid" tmpfs "$pkg/etc/usbdio"

# Reads lines from fd $1, echoing them with prefix $2, until one matches $3 (kept in
# $matched); with no pattern, until the end.
expect() {  # fd prefix [pattern]
    local line
    while IFS= read -r -t "$limit" -u "$1" line; do
        # The gadget's count of reports taken is noise here.
        [[ "$line" =~ ^in\ [0-9]+$ ]] || echo "$2$line"
        if [ $# -eq 3 ] && [[ "$line" =~ $3 ]]; then
            matched=$line
            return 0
        fi
    done
    [ $# -eq 2 ] || fail "no line matching '$3' within $limit s"
}

# Runs an installed program as `uid` with `groups`, in the installed system.
as() {  # uid groups program args...
    local uid=$1 groups=$2
    shift 2
    mkdir -p "$pkg/tmp/$uid"
    chown "$uid:$uid" "$pkg/tmp/$uid"
    chroot --userspec="$uid:$uid" --groups="$groups" "$pkg" /usr/bin/env -i \
        HOME="/tmp/$uid" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        /bin/sh -c 'cd "$HOME" && exec "$@"' sh "$@"
}

cd /tmp
mkfifo gadget-in gadget-out host-in host-out
"$gadget" --name pkg --udc dummy_udc.0 --model extended --serial VM-X1 \
    <gadget-in >gadget-out 2>&1 &
gadget_pid=$!
exec 3>gadget-in 4<gadget-out
expect 4 "gadget: " '^bound'
# The kernel has configured the board once the gadget says "enabled"; then udev's turn.
expect 4 "gadget: " '^enabled'
udevadm settle --timeout="$limit"

node=
for dev in /sys/bus/usb/devices/*; do
    if [ "$(cat "$dev/serial" 2>/dev/null)" = VM-X1 ]; then
        node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$dev/busnum")" "$(cat "$dev/devnum")")
    fi
done
[ -n "$node" ] || fail "the gadget board is not on the bus"
echo "installed: $node is $(stat -c '%a %G' "$node")"
[ "$(stat -c '%a %g' "$node")" = "660 $gid" ] || fail "the rule did not give $node to korvel"

echo "installed: korvel-boards as a user of group korvel"
set +e
out=$(as "$member" "$gid" korvel-boards)
status=$?
set -e
echo "$out"
[ "$status" -eq 0 ] || fail "korvel-boards ended with $status, not 0"
grep -qE ' VM-X1 .* DIOX .* free$' <<<"$out" || fail "korvel-boards did not list VM-X1 free"

echo "installed: korvel-host with the installed korvel.so as a user of group korvel"
as "$member" "$gid" korvel-host --log-level 25 --watchdog-period 0 --no-indent \
    <host-in >host-out 2>&1 &
host=$!
exec 5>host-in 6<host-out
expect 6 "host: " 'Loaded and opened\.'
echo "command output 1 1 on" >&5
expect 6 "host: " '<Output Number="1" Alarm="1"'
echo outputs >&3
expect 4 "gadget: " '^outputs '
# Raw 0 is a closed contact: output 1 on, the others at rest.
[ "$matched" = "outputs 1 0 1 1" ] || fail "the board's outputs are not 1 0 1 1"
echo unload >&5
exec 5>&-
expect 6 "host: "
wait "$host" || fail "korvel-host ended with $?"

echo "installed: korvel-boards as that user again: the board has its number"
out=$(as "$member" "$gid" korvel-boards)
echo "$out"
grep -qE '^1 +.* VM-X1 ' <<<"$out" || fail "korvel-boards did not show VM-X1 as board 1"

echo "installed: korvel-boards as a user outside the group"
set +e
out=$(as "$other" "$other" korvel-boards 2>&1)
status=$?
set -e
echo "$out"
[ "$status" -eq 2 ] || fail "korvel-boards ended with $status, not 2"
grep -q 'cannot open: Permission denied' <<<"$out" || fail "korvel-boards did not say why"
grep -q 'no permission to open board at port 1-1; install the udev rule and join group korvel' \
    <<<"$out" || fail "korvel-boards did not say what to do"

echo "installed: korvel-host as a user outside the group"
mkdir -p "$pkg/tmp/$other"
echo "wait Loaded and opened. $limit" >"$pkg/tmp/$other/script"
out=$(as "$other" "$other" korvel-host --log-level 25 --watchdog-period 0 --script script 2>&1) ||
    { sed 's/^/host: /' <<<"$out"; fail "korvel-host ended with $?"; }
grep -E 'log (75|25): usbdio' <<<"$out" | sed 's/^/host: /' || true
grep -q 'log 75: usbdio board at .* cannot be opened: Permission denied; .*group korvel' \
    <<<"$out" || fail "the plug-in did not say why it cannot open the board"

kill -TERM "$gadget_pid"
wait "$gadget_pid" || true
echo "installed: all checks passed"
