#!/bin/sh
# Shows what the system does so far, on throw-away data.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
work=$(mktemp -d /tmp/trovdemo.XXXXXX)
trap 'rm -rf "$work"' EXIT

if [ "$(id -u)" = 0 ]; then
    echo "== a real backup: full, incremental and verify of an ext4 volume, each restored and compared"
    "$top/tools/demo-backup.sh" "$top/build"
    echo
else
    echo "== (the backup demo needs root: skipped)"
fi
echo "== libzelutil exports (first 20 of $(nm -D --defined-only "$top/build/lib/libzelutil.so" | wc -l))"
nm -D --defined-only "$top/build/lib/libzelutil.so" | awk '{print $3}' | sort | head -20
for demo in "$top"/tools/demo.d/*.sh; do
    [ -f "$demo" ] || continue
    echo
    echo "== $(sed -n 's/^# demo: //p' "$demo")"
    TROV_BIN="$bin" TROV_WORK="$work" sh "$demo"
done
