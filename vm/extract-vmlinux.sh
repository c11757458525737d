#!/usr/bin/env bash
# Writes the uncompressed kernel ELF image inside a bzImage to OUT: finds each
# compression magic, decompresses from there and keeps the first result that is an ELF
# file. Booting that through qemu's PVH entry skips the in-guest decompression.
#   vm/extract-vmlinux.sh /boot/vmlinuz-VERSION OUT
set -euo pipefail
image=$1
out=$2
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]; }

try() {  # magic (grep -P bytes), decompressor
    local magic=$1 offset
    shift
    for offset in $(LC_ALL=C grep -obUaP "$magic" "$image" | cut -d: -f1); do
        # Trailing bytes after the stream make the decompressor complain; the ELF check
        # decides.
        tail -c +"$((offset + 1))" "$image" | "$@" >"$tmp" 2>/dev/null || true
        if [ -s "$tmp" ] && is_elf "$tmp"; then
            mv "$tmp" "$out"
            return 0
        fi
    done
    return 1
}

try '\xFD7zXZ\x00' xz -dc ||
    try '\x28\xB5\x2F\xFD' zstd -dc ||
    try '\x1F\x8B\x08' gzip -dc ||
    { echo "extract-vmlinux: no kernel image found in $image" >&2; exit 1; }
