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

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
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

# The used runs partclone reports, in blocks, with the free-list blocks
# added, merged like trovfsmap's.
partclone_runs() {
    { awk -v bs="$bs" 'function hex(s,  i, n) { n = 0; s = tolower(substr(s, 3));
                                               for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1;
                                               return n }
                      /^0x/ && $3 == "+" { printf "%.0f %.0f\n", hex($1) / bs, hex($2) / bs }' "$1"
      agfl_blocks; } |
        sort -n -k1,1 |
        awk '{ if (have && $1 <= pe) { if ($1 + $2 > pe) pe = $1 + $2 }
               else { if (have) printf "%.0f %.0f\n", ps, pe - ps; ps = $1; pe = $1 + $2; have = 1 } }
             END { if (have) printf "%.0f %.0f\n", ps, pe - ps }'
}

ours=""
theirs=""
i=0
while [ "$i" -lt "$runs" ]; do
    t0=$(now)
    "$map" "$img" > "$work/map.txt"
    t1=$(now)
    partclone.xfs -D -q -s "$img" -O "$work/domain.txt" -L "$work/partclone.log" >/dev/null 2>&1
    t2=$(now)
    ours="$ours $(diff_s "$t1" "$t0")"
    theirs="$theirs $(diff_s "$t2" "$t1")"
    i=$((i + 1))
done

tail -n +2 "$work/map.txt" > "$work/ours.runs"
partclone_runs "$work/domain.txt" > "$work/theirs.runs"
if cmp -s "$work/ours.runs" "$work/theirs.runs"; then
    agree="the maps agree ($(wc -l < "$work/ours.runs") runs)"
else
    agree="THE MAPS DIFFER"
fi

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "$ours")
m_theirs=$(median "$theirs")
echo "2 TiB xfs image, $runs runs; $agree"
echo "  $(head -1 "$work/map.txt")"
printf '  trovfsmap           median %.4f s  (runs:%s)\n' "$m_ours" "$ours"
printf '  partclone.xfs -D    median %.4f s  (runs:%s)\n' "$m_theirs" "$theirs"
printf '  ratio partclone / trovfsmap: %.1f\n' "$(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN { print a / b }')"
[ "$agree" != "THE MAPS DIFFER" ]
