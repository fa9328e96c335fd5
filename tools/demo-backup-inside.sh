# The backup demo's body (tools/demo-backup.sh runs it in namespaces of its
# own, with TROV_DEMO_WORK, TROV_DEMO_KIT and TROV_DEMO_BUILD set).
set -eu
work=$TROV_DEMO_WORK
kit=$TROV_DEMO_KIT
build=$TROV_DEMO_BUILD

say() { printf '%s\n' "$*"; }
die() { say "demo failed: $*" >&2; exit 1; }

# ---- a machine of our own: nothing below leaks to the host ----
top=$(cd "$(dirname "$0")/.." && pwd)

# A tmpfs of the demo's own over a directory (mode $2), into which the
# entries of the directory on the way to what the demo uses (its work
# directory, the checkout, the build) are carried over.
private_dir() {
    keep=/run/trovdemo-keep
    mkdir "$keep"
    mount --rbind "$1" "$keep"
    mount -t tmpfs -o "mode=$2" tmpfs "$1"
    for path in "$work" "$top" "$build"; do
        case $path in
        "$1"/*)
            entry=${path#"$1"/}
            entry=${entry%%/*}
            if [ ! -e "$1/$entry" ]; then
                mkdir "$1/$entry"
                mount --rbind "$keep/$entry" "$1/$entry"
            fi ;;
        esac
    done
    umount -l "$keep"
    rmdir "$keep"
}

mount --make-rprivate /
# (-n: mount's own record, /run/mount, is not made in the /run of the host)
mount -n -t tmpfs -o mode=755 tmpfs /run
# What the program leaves on a node: its pid file in /var/run (a link to
# /run, or a directory), the volume locks "/tmp/.<device number>",
# /var/lib/trov_cache.
if [ -d /var/run ] && [ ! -L /var/run ]; then private_dir /var/run 755; fi
private_dir /tmp 1777
mkdir -p /var/lib && private_dir /var/lib 755
mkdir -p "$work/dev.upper" "$work/dev.work"            # alias and snapshot nodes
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$work/dev.upper,workdir=$work/dev.work" /dev
ip link set lo up 2>/dev/null || true

# ---- the volume ----
image="$work/volume.img"
mnt="$work/volume"
truncate -s 256M "$image"
loop=$(losetup -f --show "$image")
minor=$(stat -c %T "$loop")
minor=$((0x$minor))
mknod /dev/trovdemo0 b 7 "$minor"
mkfs.ext4 -q -F -L trovdemo -E lazy_itable_init=0,lazy_journal_init=0 /dev/trovdemo0
mkdir -p "$mnt"
mount /dev/trovdemo0 "$mnt"

# A few hundred files: documents, random data, a deeper tree.
mkdir -p "$mnt/docs" "$mnt/data" "$mnt/projects/src/lib"
i=0
while [ $i -lt 300 ]; do
    case $((i % 3)) in
        0) seq 1 $((i * 40 + 1)) > "$mnt/docs/note-$i.txt" ;;
        1) head -c $(((i % 17 + 1) * 7919)) /dev/urandom > "$mnt/data/blob-$i.bin" ;;
        2) head -c $(((i % 5 + 1) * 1531)) /dev/urandom > "$mnt/projects/src/lib/unit-$i.o" ;;
    esac
    i=$((i + 1))
done
head -c 24M /dev/urandom > "$mnt/data/large.bin"
sync

# ---- the node as the agent sets it up ----
node="$work/node"                      # TARGET_WORK_DIR
. "$(dirname "$0")/kit-node.sh"
kit_node "$node" "$work" "$kit" "$build" "$work/emu"
mkdir -p "$work/dest" "$work/restore"                  # the backup destination: it stays
printf 'strict=1\n' > "$work/emu/settings"
node_uuid=3f2504e0-4f89-11d3-9a0c-0305e82c3301
server_uuid=9a5c1b7e-2d44-4f0e-8c3b-5e6f7a8b9c0d

# A manifest of the volume: "sha256  ./path" of every regular file.
manifest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# Reads a little-endian unsigned integer of the job-result record.
record_u64() { od -An -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

summary="$work/summary"
: > "$summary"
job=0

# run_job TYPE NAME: one job of the backup program, then its proof.
run_job() {
    type=$1 name=$2
    job=$((job + 1))
    manifest "$mnt" > "$work/manifest-$job"
    cat > "$work/job-$job.js" <<EOF
sessionlocation = $work/dest
includevolumes = $mnt
targethost = demonode
targetuuid = $node_uuid
serveruuid = $server_uuid
jobtype = $type
jobname = demo-$name
EOF
    say ""
    say "== $name backup (job $job): trovbackupvol --jobscript $work/job-$job.js"
    start=$(date +%s.%N)
    status=0
    jobID=$job "$node/linux-trov-client/trovbackupvol" --jobscript "$work/job-$job.js" \
        > "$work/job-$job.out" 2> "$work/job-$job.err" || status=$?
    end=$(date +%s.%N)
    sed 's/^/   activity: /' "$node/logs/linuxtrovactivity.log" 2>/dev/null || true
    [ "$status" = 0 ] || { cat "$work/job-$job.err" >&2; tail -30 "$node/logs/trov-job-$job.log" >&2; die "$name job exited with $status"; }

    result="$node/logs/linuxtrovjobres"
    [ "$(stat -c %s "$result")" = 105 ] || die "no job result"
    point=$(dd if="$result" bs=1 skip=36 count=32 2>/dev/null | tr -d '\000')
    read_kib=$(record_u64 "$result" 0)
    written_kib=$(record_u64 "$result" 12)
    rp="$work/dest/demonode/$point"
    qcow=$(ls "$rp"/*.qcow2)
    [ -n "$qcow" ] || die "no image in $rp"

    # Our image tool: every cluster read through the chain against its
    # checksum, the index record and its bitmap.
    trovimage verify "$rp" > "$work/verify-$job" 2>&1 || { cat "$work/verify-$job" >&2; die "trovimage verify found problems in $point"; }

    # The proof, with tools that are none of ours.
    raw="$work/restore/$point.raw"
    qemu-img check -q "$qcow" || die "qemu-img check of $qcow"
    qemu-img convert -O raw "$qcow" "$raw"
    e2fsck -fn "$raw" > "$work/fsck-$job" 2>&1 || { cat "$work/fsck-$job" >&2; die "e2fsck found errors in $point"; }
    files="$work/restore/$point.files"
    mkdir -p "$files"
    debugfs -R "rdump / $files" "$raw" > /dev/null 2>&1 || die "debugfs cannot read the restored $point"
    rm -rf "$files/lost+found"
    manifest "$files" > "$work/restored-$job"
    cmp -s "$work/manifest-$job" "$work/restored-$job" ||
        { diff "$work/manifest-$job" "$work/restored-$job" | head >&2; die "restored files of $point differ"; }
    nfiles=$(wc -l < "$work/manifest-$job")
    rm -rf "$files" "$raw"
    chain=$(qemu-img info --backing-chain "$qcow" | grep -c '^image:')
    say "   trovimage verify clean; restored through a chain of $chain image(s): e2fsck clean, $nfiles files identical"
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')
    printf '%-12s %-10s %8s %8s %6ss  %s\n' "$name" trovdemo0 "$((read_kib / 1024)) MiB" \
        "$((written_kib / 1024)) MiB" "$seconds" "$rp" >> "$summary"
}

run_job 3 full

# Change, add and delete files.
head -c 3M /dev/urandom | dd of="$mnt/data/large.bin" bs=1M seek=5 conv=notrunc status=none
for i in 1 4 7 10; do head -c 20000 /dev/urandom > "$mnt/data/blob-$i.bin"; done
mkdir -p "$mnt/new"
for i in 1 2 3 4 5 6 7 8; do seq 1 $((i * 997)) > "$mnt/new/added-$i.txt"; done
rm -f "$mnt/docs/note-3.txt" "$mnt/docs/note-6.txt" "$mnt/projects/src/lib/unit-5.o"
sync
run_job 4 incremental
run_job 5 verify

# ---- the agent, as the backup server starts it on the node ----
# It asks the agent for the verify job's result record (procedure 6), which
# the agent hands over once and then deletes. At the end of its input the
# agent cleans the node up as after a server that went away (the client kit
# and the agent's copy removed); in a PID namespace of its own, the parent it
# would then stop is none of ours.
say ""
say "== the agent trov_ea on the node, as the backup server starts it: a ping, then the last job's result"
agent="$work/agent"                    # the agent's own directory (TARGET_BOOTSTRAP_DIR)
mkdir -p "$agent"
cp "$build/bin/trov_ea" "$agent/"
requests='{"ver": 1, "type": 1, "seq": 1, "fn": 1, "status": 0, "param": {"str": "hello"}}
{"ver": 1, "type": 1, "seq": 2, "fn": 6, "status": 0, "param": {}}'
printf '%s\n' "$requests" | sed 's/^/   request: /'
printf '%s\n' "$requests" |
    unshare --mount --pid --fork --mount-proc "$agent/trov_ea" --targetworkdir "$node" --zelrootdir "$work/zelroot" \
    > "$work/agent.out" 2> "$work/agent.err" || true
tr '\000' '\n' < "$work/agent.out" | sed '/^$/d; s/^/   reply:   /'
grep -q "\"session\": \"$point\"" "$work/agent.out" || { cat "$work/agent.err" >&2; die "the agent did not hand over the verify job's result"; }
[ ! -e "$node/logs/linuxtrovjobres" ] || die "the agent left the job-result file"
say "   the reply is the record the verify job wrote to $node/logs/linuxtrovjobres"
say "   (KiB read and written, KiB protected, its recovery point $point and session GUID); the agent"
say "   deleted the file once it had handed it over"

say ""
say "== summary: volume $mnt (ext4, 256 MiB, through /dev/trovdemo0 = $loop)"
printf '%-12s %-10s %8s %8s %7s  %s\n' "job" "volume" "read" "written" "time" "recovery point"
cat "$summary"
say "checks passed: each recovery point verified by trovimage verify, restored by qemu-img convert"
say "               through its backing chain, e2fsck -fn clean, every file identical to the volume"
say "               at its snapshot"
image_name=$(basename "$qcow" .qcow2)
say "restore one:   qemu-img convert -O raw $rp/$image_name.qcow2 volume.raw"
say "           or: $build/bin/trovimage restore $rp $image_name volume.raw"
say "the recovery points stay until you remove them: rm -rf $work"
umount "$mnt"
losetup -d "$loop"
