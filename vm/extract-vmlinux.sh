#!/usr/bin/env bash
# Writes the uncompressed kernel ELF image inside a bzImage to OUT: finds each
# compression magic, decompresses from there and keeps the first result that is an ELF
# file. Booting that through qemu's PVH entry skips the in-guest decompression.
#   vm/extract-vmlinux.sh /boot/vmlinuz-VERSION OUT
set -euo pipefail
image=$1
out=$2
tmp=$(mktemp "$out.XXXXXX")
errors=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp" "$errors"' EXIT

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]; }

lacking=""
tried=""
try() {  # magic (grep -P bytes), package, decompressor...
    local magic=$1 package=$2 offset offsets
    shift 2
    offsets=$(LC_ALL=C grep -obUaP "$magic" "$image" | cut -d: -f1 || true)
    if [ -z "$offsets" ]; then
        return 1
    fi
    if ! command -v "$1" >/dev/null; then
        lacking="$lacking $1 (package $package)"
        return 1
    fi
    tried="$tried $1"
    for offset in $offsets; do
        # Trailing bytes after the stream make the decompressor complain; the ELF check
        # decides, and the complaints are shown only when nothing is found.
        echo "$1 at offset $offset:" >>"$errors"
        tail -c +"$((offset + 1))" "$image" | "$@" >"$tmp" 2>>"$errors" || true
        if [ -s "$tmp" ] && is_elf "$tmp"; then
            mv "$tmp" "$out"
            return 0
        fi
    done
    return 1
}

try '\xFD7zXZ\x00' xz-utils xz -dc ||
    try '\x28\xB5\x2F\xFD' zstd zstd -dc ||
    try '\x1F\x8B\x08' gzip gzip -dc ||
    {
        echo "extract-vmlinux: no kernel image found in $image" >&2
        if [ -n "$lacking" ]; then
            echo "extract-vmlinux: it holds data for a decompressor that is not installed:$lacking;" \
                 "run scripts/install-deps.sh --vm" >&2
        fi
        if [ -n "$tried" ]; then
            echo "extract-vmlinux: what$tried said (the end):" >&2
            tail -n 20 "$errors" >&2
        fi
        exit 1
    }
