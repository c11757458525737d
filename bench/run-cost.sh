#!/usr/bin/env bash
# Instructions per operation, counted by callgrind (repeatable where times are not):
# bench_write_cost drives one extended board of the firmware model through korvel-sim.so.
#   Write:  every Write call of N order pairs (an order with alarm, then its release),
#           and of that the host command parse and the output event document;
#   input:  the API thread's handling of one unasked input report, to the host callback;
#   idle:   the API thread's idle poll (one state exchange every 900 ms), split into the
#           plug-in's share and the firmware model's (with the simulated bus, which answers
#           inside hid_write on the API thread), from an idle run minus a run without one.
# The host stand-in's share (its callback, which records every request) is printed apart.
#
#   bench/run-cost.sh [--build-dir DIR] [--plugin SO] [--orders N] [--inputs N]
#                     [--idle SECONDS]
#
# --plugin counts that korvel-sim.so (an older build, say) instead of the build's own.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/i386
orders=200
inputs=200
idle=9
plugin=
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --plugin) plugin=$(realpath "$2"); shift 2 ;;
        --orders) orders=$2; shift 2 ;;
        --inputs) inputs=$2; shift 2 ;;
        --idle) idle=$2; shift 2 ;;
        *) echo "usage: $0 [--build-dir DIR] [--plugin SO] [--orders N] [--inputs N] [--idle S]" >&2
           exit 2 ;;
    esac
done
command -v valgrind >/dev/null || { echo "run-cost: valgrind is not installed" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$repo" && cmake --preset i386 -B "$build" >/dev/null)
fi
cmake --build "$build" --target bench_write_cost >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {  # out-file toggle-function bench-arguments...
    local out=$1 toggle=$2
    shift 2
    valgrind --tool=callgrind --toggle-collect="$toggle" --callgrind-out-file="$work/$out" \
        "$build/bench/bench_write_cost" ${plugin:+--plugin "$plugin"} "$@" >"$work/$out.log" 2>&1 ||
        { cat "$work/$out.log" >&2; exit 1; }
    callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$work/$out" >"$work/$out.incl"
    callgrind_annotate --auto=no --threshold=100 "$work/$out" >"$work/$out.self"
    callgrind_annotate --auto=no --tree=calling --threshold=100 "$work/$out" >"$work/$out.calls"
}
count write 'Write' --orders "$orders" --inputs 0
count input 'korvel::UsbDioDevice::onMessage*' --orders 0 --inputs "$inputs"
count idle 'korvel::UsbDioDevice::runApiLoop*' --orders 0 --inputs 0 --idle "$idle"
count idle0 'korvel::UsbDioDevice::runApiLoop*' --orders 0 --inputs 0 --idle 0
python3 - "$work" "$orders" "$inputs" "$idle" <<'PY'
import re, sys
work, orders, inputs, idle = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
line_re = re.compile(r'^\s*([\d,]+)\s+\([^)]*\)\s+(.*?)\s*$')

def entries(path):
    out, started = [], False
    for line in open(path):
        if 'file:function' in line:
            started = True
            continue
        m = line_re.match(line) if started else None
        if m:
            out.append((int(m.group(1).replace(',', '')), m.group(2)))
    return out

def total(name):
    for line in open(f'{work}/{name}.incl'):
        m = line_re.match(line)
        if m and m.group(2).startswith('PROGRAM TOTALS'):
            return int(m.group(1).replace(',', ''))
    return 0

def inclusive(name, function):
    # The function's own entry with its object in brackets (callgrind lists it twice
    # when a file name is known: take the largest).
    best = 0
    for n, what in entries(f'{work}/{name}.incl'):
        if re.search(r'[:?]' + re.escape(function) + r'\(', what):
            best = max(best, n)
    return best

def calls(name, function):
    # How often the counted code called the function, from the call tree.
    n = 0
    for line in open(f'{work}/{name}.calls'):
        m = re.search(r'>\s+\S*' + re.escape(function) + r'\(.*\((\d+)x\)', line)
        if m:
            n = max(n, int(m.group(1)))
    return n

def owner(what):
    m = re.search(r'\[([^\]]+)\]$', what)
    obj = m.group(1).rsplit('/', 1)[-1] if m else ''
    path = what.split(':', 1)[0]
    if obj.startswith('korvel-sim.so') or (not obj and '/src/' in path):
        return 'plug-in'
    if 'simbus' in obj or '/tools/boardsim/' in path or '/tools/simbus/' in path:
        return 'model'
    if obj.startswith('bench_write_cost') or '/tools/host/' in path or '/bench/' in path:
        return 'host'
    return 'libraries'

def split(name):
    shares = {}
    for n, what in entries(f'{work}/{name}.self'):
        if what.startswith('PROGRAM TOTALS'):
            continue
        shares[owner(what)] = shares.get(owner(what), 0) + n
    return shares

writes = 2 * orders
w = total('write')
print(f'Write, {orders} order pairs ({writes} calls): {w / writes:,.0f} instructions per call')
print(f'  host command parse:      {inclusive("write", "korvel::parseHostCommand") / writes:,.0f} per call')
print(f'  output event document:   {inclusive("write", "korvel::buildTriggerEventXml[abi:cxx11]") / orders:,.0f} per order with alarm')
print(f'  the host stand-in:       {split("write").get("host", 0) / writes:,.0f} per call (its own code in its callback)')
i = total('input')
print(f'input, {inputs} changes: {i / inputs:,.0f} instructions per unasked input report')
s = split('input')
print(f'  the host stand-in:       {s.get("host", 0) / inputs:,.0f} per report (its own code in its callback)')
a, b = split('idle'), split('idle0')
polls = calls('idle', 'korvel::UsbDioDevice::exchangeState') - calls('idle0', 'korvel::UsbDioDevice::exchangeState')
diff = {k: a.get(k, 0) - b.get(k, 0) for k in set(a) | set(b)}
if polls <= 0:
    print('idle poll: no exchange in the idle stretch (--idle 0?)')
    sys.exit(0)
print(f'idle poll ({idle} s, {polls} more exchanges than without the idle stretch): {sum(diff.values()) / polls:,.0f} instructions per poll on the API thread')
for k in ('plug-in', 'model', 'libraries', 'host'):
    print(f'  {k:<10} {diff.get(k, 0) / polls:>8,.0f}')
print('  (libraries: libc, libstdc++, Boost; called by both the plug-in and the model)')
PY
