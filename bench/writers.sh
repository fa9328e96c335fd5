#!/bin/sh
# Times the backup program's image writers copying the used blocks of a
# 4 GiB ext4 volume (about 2.5 GiB of files of mixed sizes, some deleted
# again, so its bitmap is fragmented like a real one's) from a loop device
# with direct I/O (as the driver emulation's snapshot devices are) into new
# images of the engine stand-in, against two references measured in the
# same runs: dd iflag=direct bs=2M reading as many bytes as the used spans
# hold from the device (read only), and dd oflag=direct bs=2M writing them
# into the destination directory (write only). Each writer runs with direct
# reads of the device (the default) and with buffered reads
# (TROV_SNAPSHOT_BUFFERED_IO). Caches are dropped before every run; prints
# the medians and each writer's ratio to the slower reference. A third
# line times both dd runs at once: what the disk gives when one device is
# read while another is written, the bound of any overlapping writer when
# the volume and the destination share a disk; each writer's ratio to it
# is printed too.
# Needs root (loop device, mount, drop_caches). RUNS (default 5), BENCH_DIR
# (default /var/tmp) for the volume and the destination.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/build/bin/writerbench"
runs=${RUNS:-5}
[ "$(id -u)" = 0 ] || { echo "writers.sh: needs root; skipped" >&2; exit 0; }
[ -x "$bench" ] || { echo "build writerbench first (make build-x64)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/writerbench.XXXXXX")
loop=""
cleanup() {
    [ -n "$loop" ] && losetup -d "$loop"
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# The volume: 2,000 small files (1-128 KiB), 300 of 1-16 MiB and two of
# 256 MiB, written through a private mount; every third small and every
# fourth middle-sized file is deleted again.
echo "writers.sh: making the volume in $work ..."
head -c 67108864 /dev/urandom > "$work/seed"
truncate -s 4G "$work/vol.img"
mkfs.ext4 -q -F -b 4096 "$work/vol.img"
awk 'BEGIN {
    srand(7)
    for (i = 0; i < 2000; i++) printf "s%d %d k %d\n", i, 1 + int(rand() * 128), int(rand() * 60000)
    for (i = 0; i < 300; i++) printf "m%d %d m %d\n", i, 16 + int(rand() * 240), int(rand() * 700)
    for (i = 0; i < 2; i++) printf "l%d 4 x 0\n", i
}' > "$work/plan"
unshare -m sh -eu -c '
    work=$1
    mkdir "$work/mnt"
    mount -o loop "$work/vol.img" "$work/mnt"
    mkdir "$work/mnt/small" "$work/mnt/mid" "$work/mnt/large"
    while read -r name n unit skip; do
        case $unit in
        k) dd if="$work/seed" of="$work/mnt/small/$name" bs=1K count="$n" skip="$skip" status=none ;;
        m) dd if="$work/seed" of="$work/mnt/mid/$name" bs=64K count="$n" skip="$skip" status=none ;;
        x) cat "$work/seed" "$work/seed" "$work/seed" "$work/seed" > "$work/mnt/large/$name" ;;
        esac
    done < "$work/plan"
    for f in "$work"/mnt/small/s*; do n=${f##*/s}; [ $((n % 3)) -eq 0 ] && rm "$f"; done
    for f in "$work"/mnt/mid/m*; do n=${f##*/m}; [ $((n % 4)) -eq 0 ] && rm "$f"; done
    df -h "$work/mnt" | tail -1
    umount "$work/mnt"
' sh "$work"
rm -f "$work/seed"
loop=$(losetup --direct-io=on -f --show "$work/vol.img")
bytes=$("$bench" spans "$loop")
count=$((bytes / 2097152))
echo "writers.sh: $((bytes >> 20)) MiB in the used spans; $runs runs"
mkdir "$work/dest"

read_t=""; write_t=""; both_t=""; sd_t=""; ad_t=""; sb_t=""; ab_t=""
writer() {  # mode, buffered flag
    drop
    if [ "$2" = 1 ]; then
        t=$(TROV_SNAPSHOT_BUFFERED_IO=1 "$bench" "$1" "$loop" "$work/dest")
    else
        t=$("$bench" "$1" "$loop" "$work/dest")
    fi
    rm -rf "$work/dest/bench"
    echo "$t"
}
i=0
while [ "$i" -lt "$runs" ]; do
    drop
    t0=$(now); dd if="$loop" of=/dev/null bs=2M count="$count" iflag=direct status=none; t1=$(now)
    read_t="$read_t $(diff_s "$t1" "$t0")"
    drop
    t0=$(now); dd if=/dev/zero of="$work/dest/dd" bs=2M count="$count" oflag=direct status=none; t1=$(now)
    rm -f "$work/dest/dd"
    write_t="$write_t $(diff_s "$t1" "$t0")"
    drop
    t0=$(now)
    dd if="$loop" of=/dev/null bs=2M count="$count" iflag=direct status=none &
    dd if=/dev/zero of="$work/dest/dd" bs=2M count="$count" oflag=direct status=none
    wait
    t1=$(now)
    rm -f "$work/dest/dd"
    both_t="$both_t $(diff_s "$t1" "$t0")"
    sd_t="$sd_t $(writer sync 0)"
    ad_t="$ad_t $(writer async 0)"
    sb_t="$sb_t $(writer sync 1)"
    ab_t="$ab_t $(writer async 1)"
    i=$((i + 1))
done

m_read=$(median "$read_t"); m_write=$(median "$write_t"); m_both=$(median "$both_t")
slower=$(awk -v a="$m_read" -v b="$m_write" 'BEGIN { print (a > b) ? a : b }')
echo "image writers, $((bytes >> 20)) MiB of used spans, medians in seconds:"
echo "  dd iflag=direct (read reference):  $m_read"
echo "  dd oflag=direct (write reference): $m_write"
echo "  both dd at once (shared disk):     $m_both  (ratio $(ratio "$m_both" "$slower") to the slower reference)"
for w in "synchronous, direct reads:   sd_t" "asynchronous, direct reads:  ad_t" \
         "synchronous, buffered reads: sb_t" "asynchronous, buffered reads: ab_t"; do
    var=${w##* }
    eval "times=\$$var"
    m=$(median "$times")
    echo "  ${w% *} $m  (ratio $(ratio "$m" "$slower") to the slower reference, $(ratio "$m" "$m_both") to both at once)"
done
