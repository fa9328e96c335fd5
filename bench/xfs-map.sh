#!/bin/sh
# Times trovfsmap against partclone.xfs -D on a 2 TiB sparse xfs image (a
# few hundred MiB on disk, made without mounting) and prints the median of
# each and their ratio. partclone counts the blocks on the AG free lists as
# free, trovfsmap as used: they are added to partclone's map before the two
# are compared. RUNS (default 7) sets the number of runs, BENCH_DIR where the
# image goes (default /var/tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
map="$top/build/bin/trovfsmap"
runs=${RUNS:-7}
. "$top/bench/common.sh"
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/trovbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

[ -x "$map" ] || { echo "build trovfsmap first (make build-x64)" >&2; exit 1; }
for tool in partclone.xfs mkfs.xfs xfs_db; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

img="$work/2t.img"
truncate -s 2T "$img"
# Some files (through a protofile), so that the map has data runs besides
# the metadata.
head -c 64M /dev/urandom > "$work/data"
printf '/dev/null\n0 0\nd--755 0 0\nfile1 ---644 0 0 %s\nfile2 ---644 0 0 %s\nsub d--755 0 0\nfile3 ---644 0 0 %s\n$\n$\n' \
    "$work/data" "$work/data" "$work/data" > "$work/proto"
mkfs.xfs -q -f -K -p "$work/proto" "$img"

sb() { xfs_db -r -c "sb 0" -c "p $1" "$img" | awk '{ print $3 }'; }
bs=$(sb blocksize)

# The blocks on the AG free lists, one linear block number a line.
agfl_blocks() {
    agcount=$(sb agcount)
    agblocks=$(sb agblocks)
    ag=0
    while [ "$ag" -lt "$agcount" ]; do
        xfs_db -r -c "agf $ag" -c "p flfirst flcount" -c "agfl $ag" -c "p bno" "$img" |
            awk -v ag="$ag" -v agb="$agblocks" '
                /^flfirst/ { first = $3 } /^flcount/ { count = $3 }
                /^bno\[/ { sub(/^[^=]*= /, ""); n = split($0, e, " ");
                           for (i = 1; i <= n; i++) { split(e[i], kv, ":"); slot[kv[1]] = kv[2] } size = n }
                END { for (i = 0; i < count; i++) printf "%.0f 1\n", ag * agb + slot[(first + i) % size] }'
        ag=$((ag + 1))
    done
}

time_maps "$img" partclone.xfs "$work" "$runs"
# partclone counts the free-list blocks as free: add them.
{ partclone_blocks "$bs" "$work/domain.txt"; agfl_blocks; } | sort -n -k1,1 | merge_runs > "$work/theirs.runs"
report "2 TiB xfs image" partclone.xfs
