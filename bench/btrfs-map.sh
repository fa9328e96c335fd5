#!/bin/sh
# Times trovfsmap against btrfs inspect-internal dump-tree (chunk tree, then
# extent tree) on a btrfs image made with mkfs.btrfs -r from 100,000 files of
# 5 to 20 KB, and prints the median of each and their ratio. The image's
# pages are dropped from the page cache before every run of each program.
# RUNS (default 7) sets the number of runs, FILES (default 100000) the
# number of files, BENCH_DIR where the image goes (default /var/tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
map="$top/build/bin/trovfsmap"
runs=${RUNS:-7}
files=${FILES:-100000}
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/trovbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

[ -x "$map" ] || { echo "build trovfsmap first (make build-x64)" >&2; exit 1; }
command -v mkfs.btrfs >/dev/null || { echo "mkfs.btrfs is missing" >&2; exit 1; }

# The files: text of 5,000 to 20,000 bytes (too large to be inlined in the
# tree), 1,000 to a directory.
mkdir "$work/src"
awk -v dir="$work/src" -v files="$files" 'BEGIN {
    srand(42)
    line = "the quick brown fox jumps over the lazy dog 0123456789\n"
    while (length(buf) < 20000) buf = buf line
    for (i = 0; i < files; i++) {
        if (i % 1000 == 0) { d = dir "/d" int(i / 1000); system("mkdir " d) }
        f = d "/f" i
        printf "%s", substr(buf, 1 + i % 50, 5000 + int(rand() * 15001)) > f
        close(f)
    }
}'
img="$work/btrfs.img"
truncate -s 8G "$img"
mkfs.btrfs -q -f -r "$work/src" "$img" >/dev/null
rm -rf "$work/src"

drop_cache() { dd of="$img" oflag=nocache conv=notrunc,fdatasync count=0 status=none; }
now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }

ours=""
theirs=""
i=0
while [ "$i" -lt "$runs" ]; do
    drop_cache
    t0=$(now)
    "$map" "$img" > "$work/map.txt"
    t1=$(now)
    drop_cache
    t2=$(now)
    btrfs inspect-internal dump-tree -t chunk "$img" > /dev/null
    btrfs inspect-internal dump-tree -t extent "$img" > /dev/null
    t3=$(now)
    ours="$ours $(diff_s "$t1" "$t0")"
    theirs="$theirs $(diff_s "$t3" "$t2")"
    i=$((i + 1))
done

extents=$(btrfs inspect-internal dump-tree -t extent "$img" | grep -c 'EXTENT_ITEM\|METADATA_ITEM')
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "$ours")
m_theirs=$(median "$theirs")
echo "btrfs image of $files files ($extents extent-tree items), $runs runs, cache dropped before each"
echo "  $(head -1 "$work/map.txt"), $(($(wc -l < "$work/map.txt") - 1)) runs"
printf '  trovfsmap                        median %.4f s  (runs:%s)\n' "$m_ours" "$ours"
printf '  dump-tree -t chunk, -t extent    median %.4f s  (runs:%s)\n' "$m_theirs" "$theirs"
printf '  ratio dump-tree / trovfsmap: %.1f\n' "$(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN { print a / b }')"
