#!/bin/sh
# Times trovfsmap against partclone.extfs -D on a 2 TiB sparse ext4 image
# (a few hundred MiB on disk) and prints the median of each and their ratio.
# RUNS (default 7) sets the number of runs, BENCH_DIR where the image goes
# (default /var/tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
map="$top/build/bin/trovfsmap"
runs=${RUNS:-7}
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/trovbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

[ -x "$map" ] || { echo "build trovfsmap first (make build-x64)" >&2; exit 1; }
command -v partclone.extfs >/dev/null || { echo "partclone.extfs is missing" >&2; exit 1; }

img="$work/2t.img"
truncate -s 2T "$img"
mkfs.ext4 -q -F "$img"
# Some files, so that the map has data runs besides the metadata.
head -c 64M /dev/urandom > "$work/data"
for i in 1 2 3 4; do debugfs -w -R "write $work/data /file$i" "$img" >/dev/null 2>&1; done
debugfs -w -R "rm /file2" "$img" >/dev/null 2>&1

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }

# The used runs partclone reports, in 4 KiB blocks, merged like trovfsmap's.
partclone_runs() {
    awk 'function hex(s,  i, n) { n = 0; s = tolower(substr(s, 3));
                                  for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1;
                                  return n }
         /^0x/ && $3 == "+" { s = hex($1) / 4096; c = hex($2) / 4096;
                              if (have && s == ps + pc) pc += c; else { if (have) printf "%d %d\n", ps, pc; ps = s; pc = c; have = 1 } }
         END { if (have) printf "%d %d\n", ps, pc }' "$1"
}

ours=""
theirs=""
i=0
while [ "$i" -lt "$runs" ]; do
    t0=$(now)
    "$map" "$img" > "$work/map.txt"
    t1=$(now)
    partclone.extfs -D -q -s "$img" -O "$work/domain.txt" -L "$work/partclone.log" >/dev/null 2>&1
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
echo "2 TiB ext4 image, $runs runs; $agree"
echo "  $(head -1 "$work/map.txt")"
printf '  trovfsmap           median %.4f s  (runs:%s)\n' "$m_ours" "$ours"
printf '  partclone.extfs -D  median %.4f s  (runs:%s)\n' "$m_theirs" "$theirs"
printf '  ratio partclone / trovfsmap: %.1f\n' "$(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN { print a / b }')"
[ "$agree" != "THE MAPS DIFFER" ]
