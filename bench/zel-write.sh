#!/bin/sh
# Times the engine stand-in writing 4 GiB of 64 KiB-aligned runs into a new
# image, through ZELWriteBlockEx and through the asynchronous chunks, against
# dd oflag=direct writing the same number of bytes in one run into the same
# directory, and prints the medians and the ratios to dd.
# RUNS (default 5) sets the number of runs, BENCH_DIR the directory (default
# /var/tmp), BENCH_BYTES the amount (default 4 GiB).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/build/bin/zelbench"
runs=${RUNS:-5}
bytes=${BENCH_BYTES:-4294967296}
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/zelbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

[ -x "$bench" ] || { echo "build zelbench first (make build-x64)" >&2; exit 1; }

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

dd_times=""
sync_times=""
async_times=""
i=0
while [ "$i" -lt "$runs" ]; do
    sync
    t0=$(now)
    dd if=/dev/zero of="$work/dd" bs=2M count=$((bytes / 2097152)) oflag=direct status=none
    t1=$(now)
    rm -f "$work/dd"
    dd_times="$dd_times $(diff_s "$t1" "$t0")"
    sync
    sync_times="$sync_times $("$bench" sync "$work" "$bytes")"
    sync
    async_times="$async_times $("$bench" async "$work" "$bytes")"
    i=$((i + 1))
done

m_dd=$(median "$dd_times")
m_sync=$(median "$sync_times")
m_async=$(median "$async_times")
echo "engine write of $((bytes >> 20)) MiB in 64 KiB-aligned runs, $runs runs, medians in seconds:"
echo "  dd oflag=direct (reference): $m_dd"
echo "  ZELWriteBlockEx:             $m_sync  (ratio $(ratio "$m_sync" "$m_dd"))"
echo "  asynchronous chunks:         $m_async  (ratio $(ratio "$m_async" "$m_dd"))"
