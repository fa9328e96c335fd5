#!/bin/sh
# Times the backup program's bitmap synchronisation (syncbench: the ext and
# the xfs sync as on a snapshot device, every push of the unit bitmap copied
# by a recording driver, no snapshot taken) against trovfsmap reading the
# used-block map of the same 2 TiB sparse image, and prints the medians and
# their ratio, per kind. The used blocks of the synchronised bitmap must be
# those of trovfsmap's map. RUNS (default 7) sets the number of runs,
# BENCH_DIR where the images go (default /var/tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
map="$top/build/bin/trovfsmap"
sync="$top/build/bin/syncbench"
runs=${RUNS:-7}
. "$top/bench/common.sh"
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/trovbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

for tool in "$map" "$sync"; do
    [ -x "$tool" ] || { echo "build $(basename "$tool") first (make build-x64)" >&2; exit 1; }
done
for tool in mkfs.ext4 debugfs mkfs.xfs; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

# bench KIND IMAGE: times both RUNS times, checks that they agree on the used
# blocks and prints the medians and the ratio.
bench() {
    ours=""
    theirs=""
    i=0
    while [ "$i" -lt "$runs" ]; do
        t0=$(now)
        "$sync" "$1" "$2" > "$work/sync.txt"
        t1=$(now)
        "$map" "$2" > "$work/map.txt"
        t2=$(now)
        ours="$ours $(diff_s "$t1" "$t0")"
        theirs="$theirs $(diff_s "$t2" "$t1")"
        i=$((i + 1))
    done
    used_sync=$("$sync" --count "$1" "$2" | sed -n 's/.*used_blocks=\([0-9]*\).*/\1/p')
    used_map=$(awk 'NR > 1 { s += $2 } END { printf "%.0f", s }' "$work/map.txt")
    m_ours=$(median "$ours")
    m_theirs=$(median "$theirs")
    echo "2 TiB $1 image, $runs runs; used blocks: sync $used_sync, trovfsmap $used_map"
    echo "  $(cat "$work/sync.txt")"
    printf '  syncbench (sync)    median %.4f s  (runs:%s)\n' "$m_ours" "$ours"
    printf '  trovfsmap           median %.4f s  (runs:%s)\n' "$m_theirs" "$theirs"
    printf '  ratio sync / trovfsmap: %.2f\n' "$(awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN { print a / b }')"
    [ "$used_sync" = "$used_map" ] || { echo "  THE USED BLOCKS DIFFER"; return 1; }
}

head -c 64M /dev/urandom > "$work/data"

# ext4: files written with debugfs, one removed again.
img="$work/ext.img"
truncate -s 2T "$img"
mkfs.ext4 -q -F "$img"
for i in 1 2 3 4; do debugfs -w -R "write $work/data /file$i" "$img" >/dev/null 2>&1; done
debugfs -w -R "rm /file2" "$img" >/dev/null 2>&1
status=0
bench ext "$img" || status=1
rm -f "$img"

# xfs: files through a protofile.
img="$work/xfs.img"
truncate -s 2T "$img"
printf '/dev/null\n0 0\nd--755 0 0\nfile1 ---644 0 0 %s\nfile2 ---644 0 0 %s\nsub d--755 0 0\nfile3 ---644 0 0 %s\n$\n$\n' \
    "$work/data" "$work/data" "$work/data" > "$work/proto"
mkfs.xfs -q -f -K -p "$work/proto" "$img"
bench xfs "$img" || status=1
exit "$status"
