# The body of bench/backup-full.sh, run by it in namespaces of its own (mount,
# PID, IPC, network, UTS) with BENCH_WORK, BENCH_XFS, BENCH_KIT, BENCH_BUILD,
# BENCH_RUNS, BENCH_VOLUME_GIB and BENCH_DATA_MIB set. Sourced helpers:
# bench/common.sh.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/common.sh"
work=$BENCH_WORK
kit=$BENCH_KIT
runs=$BENCH_RUNS

say() { printf '%s\n' "$*"; }
die() { say "backup-full.sh: $*" >&2; exit 1; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# ---- a machine of our own ----
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /var/lib && mount -t tmpfs -o mode=755 tmpfs /var/lib
x="$work/x"
mkdir -p "$x" "$work/dev.upper" "$work/dev.work"
mount "$BENCH_XFS" "$x"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/dev.upper,workdir=$work/dev.work" /dev
ip link set lo up 2>/dev/null || true

# ---- the volume: its backing file on the xfs ----
image="$x/volume.img"
mnt="$work/volume"
alias=/dev/trovbench0
truncate -s "${BENCH_VOLUME_GIB}G" "$image"
loop=$(losetup --direct-io=on -f --show "$image")
mknod "$alias" b 7 $((0x$(stat -c %T "$loop")))
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$alias"
mkdir -p "$mnt"
mount "$alias" "$mnt"

# Files of random data: small ones (4-256 KiB), middle-sized ones (1-16 MiB)
# and two large ones, about BENCH_DATA_MIB in all; every fifth small file is
# deleted again, so free space lies between the used blocks.
say "backup-full.sh: writing about $BENCH_DATA_MIB MiB of random data into a ${BENCH_VOLUME_GIB} GiB ext4 volume ..."
mkdir -p "$mnt/small" "$mnt/mid" "$mnt/large"
awk -v total="$BENCH_DATA_MIB" 'BEGIN {
    srand(7)
    large = int(total / 10) * 1024; small = total * 1024 / 10; mid = total * 1024 - 2 * large - small
    for (i = 0; small > 0; i++) { k = 4 + int(rand() * 253); printf "small/s%d %d\n", i, k; small -= k }
    for (i = 0; mid > 0; i++) { k = 1024 * (1 + int(rand() * 16)); printf "mid/m%d %d\n", i, k; mid -= k }
    for (i = 0; i < 2; i++) printf "large/l%d %d\n", i, large
}' > "$work/plan"
while read -r name kib; do
    head -c $((kib * 1024)) /dev/urandom > "$mnt/$name"
done < "$work/plan"
for f in "$mnt"/small/s*; do n=${f##*/s}; [ $((n % 5)) -eq 0 ] && rm "$f"; done
sync
(cd "$mnt" && find . -type f | sort) > "$work/files"
nfiles=$(wc -l < "$work/files")

# Used bytes as dumpe2fs counts them (the free counts are written back at
# unmount).
umount "$mnt"
used_bytes=$(dumpe2fs -h "$alias" 2>/dev/null | awk -F: '
    /^Block count/ { n = $2 } /^Free blocks/ { f = $2 } /^Block size/ { b = $2 }
    END { printf "%.0f", (n - f) * b }')
blocks=$(dumpe2fs -h "$alias" 2>/dev/null | awk -F: '/^Block count/ { print $2 + 0 }')
mount "$alias" "$mnt"
bitmap_bytes=$(((blocks + 7) / 8))
say "backup-full.sh: $nfiles files, $(mib "$used_bytes") MiB used ($blocks blocks, a bitmap of $bitmap_bytes bytes); $runs runs"

# ---- the node as the agent sets it up ----
node="$work/node"
dest="$x/dest"
emu="$x/emu"
. "$top/tools/kit-node.sh"
kit_node "$node" "$work" "$kit" "$BENCH_BUILD" "$emu"
mkdir -p "$dest"
: > "$emu/settings"     # no strict mode: a real driver writes nothing into the snapshot
nodedir="$dest/benchnode"
job=0
result="$node/logs/linuxtrovjobres"

# Seconds of a debug-log stamp ("YYYY-MM-DD HH-MM-SS:mmm") of the first line
# holding text.
stamp() {
    grep -m1 -F "$2" "$1" | awk '{ split($2, t, /[-:]/); printf "%.3f", t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000 }'
}
# Reads a little-endian unsigned integer of the job-result record.
record_u64() { od -An -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

# run_job TYPE: one job, timed; sets $job_s, $copy_s, $rss_kib, $read_bytes.
run_job() {
    job=$((job + 1))
    cat > "$work/job-$job.js" <<EOF
sessionlocation = $dest
includevolumes = $mnt
targethost = benchnode
targetuuid = 3f2504e0-4f89-11d3-9a0c-0305e82c3301
serveruuid = 9a5c1b7e-2d44-4f0e-8c3b-5e6f7a8b9c0d
jobtype = $1
jobname = bench-$job
EOF
    drop
    t0=$(now)
    rc=0
    jobID=$job /usr/bin/time -v -o "$work/time-$job" "$node/linux-trov-client/trovbackupvol" \
        --jobscript "$work/job-$job.js" > "$work/job-$job.out" 2>&1 || rc=$?
    t1=$(now)
    log="$node/logs/trov-job-$job.log"
    [ "$rc" = 0 ] || { cat "$work/job-$job.out" >&2; tail -30 "$log" >&2; die "job $job (type $1) exited with $rc"; }
    [ -n "${BENCH_KEEP_LOGS:-}" ] && cp "$log" "$BENCH_KEEP_LOGS/"
    job_s=$(diff_s "$t1" "$t0")
    c0=$(stamp "$log" ": copying ")
    c1=$(stamp "$log" "total copyed for device")
    copy_s=$(awk -v a="$c0" -v b="$c1" 'BEGIN { d = b - a; if (d < 0) d += 86400; printf "%.3f", d }')
    rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time-$job")
    read_bytes=$(($(record_u64 "$result" 0) * 1024))
}

count=$(((used_bytes + 2097151) / 2097152))
full_t=""; copy_t=""; pc_t=""; dd_t=""; both_t=""; rss_max=0
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    rm -rf "$nodedir"
    run_job 3
    full_t="$full_t $job_s"; copy_t="$copy_t $copy_s"
    [ "$rss_kib" -gt "$rss_max" ] && rss_max=$rss_kib
    full_read=$read_bytes

    # partclone needs the volume unmounted (the free counts of a mounted ext4
    # lie on disk as they were at the mount).
    umount "$mnt"
    drop
    t0=$(now)
    partclone.extfs -c -q -s "$alias" -O "$x/partclone.img" -L "$work/partclone.log" > /dev/null 2>&1 ||
        { tail "$work/partclone.log" >&2; die "partclone.extfs failed"; }
    t1=$(now)
    pc_t="$pc_t $(diff_s "$t1" "$t0")"
    rm -f "$x/partclone.img"
    mount "$alias" "$mnt"

    drop
    t0=$(now)
    dd if="$alias" of=/dev/null bs=2M count="$count" iflag=direct status=none
    dd if=/dev/zero of="$x/dd.out" bs=2M count="$count" oflag=direct status=none
    t1=$(now)
    rm -f "$x/dd.out"
    dd_t="$dd_t $(diff_s "$t1" "$t0")"
    # Both at once: what the disk gives a copy that reads while it writes.
    drop
    t0=$(now)
    dd if="$alias" of=/dev/null bs=2M count="$count" iflag=direct status=none &
    dd if=/dev/zero of="$x/dd.out" bs=2M count="$count" oflag=direct status=none
    wait
    t1=$(now)
    rm -f "$x/dd.out"
    both_t="$both_t $(diff_s "$t1" "$t0")"
    say "  run $i: full job ${job_s}s (copy phase ${copy_s}s, $(mib "$full_read") MiB read, peak ${rss_kib} KiB),"\
        "partclone $(echo "$pc_t" | awk '{ print $NF }')s, dd limit $(echo "$dd_t" | awk '{ print $NF }')s," \
        "both dd at once $(echo "$both_t" | awk '{ print $NF }')s"
done
takes=$(grep -c ' copy=' "$emu/trace" || true)
clones=$(grep -c ' copy=clone' "$emu/trace" || true)

m_full=$(median "$full_t"); m_copy=$(median "$copy_t"); m_pc=$(median "$pc_t"); m_dd=$(median "$dd_t")
limit_kib=$((bitmap_bytes / 1024 + 65536))
verdict() { awk -v v="$1" -v g="$2" -v le="$3" 'BEGIN { ok = le ? v <= g : v >= g; printf "%s", ok ? "met" : "MISSED" }'; }
say ""
say "full backup of $(mib "$used_bytes") MiB used in a ${BENCH_VOLUME_GIB} GiB ext4 volume, $runs runs, medians in seconds:"
say "  whole full job:            $m_full  (runs:$full_t)"
say "  its copy phase:            $m_copy  (runs:$copy_t)"
say "  partclone.extfs -c:        $m_pc  (runs:$pc_t)"
say "  dd iflag=direct + oflag=direct of the used bytes: $m_dd  (runs:$dd_t)"
say "  both dd at once (the disk's bound of a copy that overlaps): $(median "$both_t")  (runs:$both_t)"
r1=$(ratio "$m_pc" "$m_full"); r2=$(ratio "$m_copy" "$m_dd")
say "  partclone / whole job:     $r1  (goal at least 3: $(verdict "$r1" 3 0))"
say "  copy phase / dd limit:     $r2  (goal at most 1.5: $(verdict "$r2" 1.5 1))"
say "  peak memory:               ${rss_max} KiB (goal at most bitmap + 64 MiB = $limit_kib KiB: $(verdict "$rss_max" "$limit_kib" 1))"
say "  snapshot takes by the emulation: $takes, of them clones: $clones"

# ---- incrementals, each after 1% of the files changed in place (another
# 1% each time, never one of the two large files) ----
inc_t=""; inc_copy_t=""; ratios=""
i=0
while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    changed=0
    for f in $(grep -v '^./large/' "$work/files" | awk -v k="$i" 'NR % 100 == k'); do
        size=$(stat -c %s "$mnt/$f")
        head -c "$size" /dev/urandom 1<> "$mnt/$f"
        changed=$((changed + size))
    done
    sync
    run_job 4
    grep -q '^1 12016 ' "$node/logs/linuxtrovactivity.log" || die "job $job was not an incremental"
    inc_t="$inc_t $job_s"; inc_copy_t="$inc_copy_t $copy_s"
    r=$(ratio "$read_bytes" "$changed")
    ratios="$ratios $r"
    say "  incremental $i: $(mib "$changed") MiB changed, $(mib "$read_bytes") MiB read (ratio $r), job ${job_s}s, copy phase ${copy_s}s"
done
m_inc=$(median "$inc_t"); m_inc_copy=$(median "$inc_copy_t"); m_ratio=$(median "$ratios")
r3=$(ratio "$m_inc_copy" "$m_copy")
say ""
say "incremental after 1% of the files changed, $runs runs, medians:"
say "  whole job:                 ${m_inc}s  (runs:$inc_t)"
say "  copy phase:                ${m_inc_copy}s  (runs:$inc_copy_t)"
say "  bytes read / bytes changed: $m_ratio  (goal at most 3: $(verdict "$m_ratio" 3 1))"
say "  copy phase / full's:       $r3  (goal at most 0.1: $(verdict "$r3" 0.1 1))"
umount "$mnt"
losetup -d "$loop"
