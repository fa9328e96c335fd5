#!/bin/sh
# Times whole backup jobs of trovbackupvol from the client kit (driver
# emulation, engine stand-in) on an 8 GiB ext4 volume holding about 2.5 GiB
# of random-data files, against references measured in the same runs:
#   - partclone.extfs -c of the volume (unmounted for it) into an image file;
#   - the direct-I/O limit: dd iflag=direct reading the used bytes' worth
#     from the volume plus dd oflag=direct writing as much into the
#     destination; and both dd at once, the disk's bound for a copy that
#     reads while it writes.
# The volume's backing file, the emulation's state directory and the
# destination lie on one xfs with reflinks, so the emulation's take is a
# clone (the script says which path the takes took). Caches are dropped
# before every timed run. Printed: medians of the whole full job, its copy
# phase (from the debug log's time stamps), partclone and the dd limit, their
# ratios, the backup's peak memory (/usr/bin/time -v) against the bitmap's
# size, then five incrementals, each after 1% of the files changed, with
# their bytes read against the bytes changed.
#
# Needs root (loop devices, mounts, namespaces, drop_caches). RUNS (default
# 5); BENCH_DIR (default /var/tmp) holds the xfs image (sparse, up to about
# 8 GiB written); BENCH_VOLUME_GIB (8) and BENCH_DATA_MIB (2560) size the
# volume and its data.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
kit="$build/linux-trov-client"
runs=${RUNS:-5}
volume_gib=${BENCH_VOLUME_GIB:-8}
data_mib=${BENCH_DATA_MIB:-2560}
[ "$(id -u)" = 0 ] || { echo "backup-full.sh: needs root; skipped" >&2; exit 0; }
[ -x "$kit/trovbackupvol" ] || { echo "backup-full.sh: build the client kit first (make build-x64)" >&2; exit 1; }
for tool in partclone.extfs mkfs.xfs mkfs.ext4 dumpe2fs losetup unshare /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "backup-full.sh: missing $tool (tools/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/backupbench.XXXXXX")
xfsloop=""
# Loop devices outlive the namespace: the volume's and the snapshots' lie on
# the xfs, which lies on xfsloop.
cleanup() {
    if [ -n "$xfsloop" ]; then
        dev="$((0x$(stat -c %t "$xfsloop"))):$((0x$(stat -c %T "$xfsloop")))"
        for loop in $(losetup -l -n -O NAME,BACK-MAJ:MIN | awk -v d="$dev" '$2 == d { print $1 }'); do
            losetup -d "$loop" 2>/dev/null || true
        done
        losetup -d "$xfsloop" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "backup-full.sh: $(uptime)"
truncate -s $((volume_gib * 2 + 8))G "$work/xfs.img"
xfsloop=$(losetup --direct-io=on -f --show "$work/xfs.img")
mkfs.xfs -q -f -m reflink=1 "$xfsloop"
status=0
unshare --mount --pid --fork --kill-child --mount-proc --ipc --net --uts \
    env BENCH_WORK="$work" BENCH_XFS="$xfsloop" BENCH_KIT="$kit" BENCH_BUILD="$build" BENCH_RUNS="$runs" \
    BENCH_VOLUME_GIB="$volume_gib" BENCH_DATA_MIB="$data_mib" BENCH_KEEP_LOGS="${BENCH_KEEP_LOGS:-}" \
    sh "$top/bench/backup-full-inside.sh" || status=$?
echo "backup-full.sh: $(uptime)"
exit "$status"
