#!/bin/sh
# Shows what the system does so far: a few small tools on throw-away data,
# then (as root) a real backup, which ends the output with its summary.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
work=$(mktemp -d /tmp/trovdemo.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== libzelutil exports (first 20 of $(nm -D --defined-only "$top/build/lib/libzelutil.so" | wc -l))"
nm -D --defined-only "$top/build/lib/libzelutil.so" | awk '{print $3}' | sort | head -20
for demo in "$top"/tools/demo.d/*.sh; do
    [ -f "$demo" ] || continue
    echo
    echo "== $(sed -n 's/^# demo: //p' "$demo")"
    TROV_BIN="$bin" TROV_WORK="$work" sh "$demo"
done
echo
if [ "$(id -u)" = 0 ]; then
    echo "== a real backup: full, incremental and verify of an ext4 volume, each restored and compared"
    "$top/tools/demo-backup.sh" "$top/build"
else
    echo "== (the backup demo and the agent's part need root: skipped)"
fi
