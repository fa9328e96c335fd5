#!/bin/sh
# A real backup as a newcomer sees it: a 256 MiB ext4 volume on a loop device
# (mounted through an alias node, as the mount-table reader leaves loop
# device names out), backed up by trovbackupvol from the client kit with the
# snapshot-driver emulation (strict mode) and the engine stand-in: a full, an
# incremental after changing, adding and deleting files, then a verify. Each
# recovery point is restored with qemu-img (through its backing chain),
# checked with e2fsck and compared file by file with the volume as it was at
# the snapshot. Then the agent trov_ea, started on the node as the backup
# server would, hands over the last job's result.
#
# Everything runs in private namespaces (mount, PID, IPC, network, UTS)
# under a temporary directory, with /run, /tmp, /var/lib (and /var/run
# where it is not a link to /run) of its own, so that what the program
# leaves on a node (its pid file, the volume lock files) stays there;
# whatever happens, the loop device is detached. After a good run only the
# recovery points stay (in dest/ of that directory, for the restore
# commands the summary prints); after a failure or an interrupt nothing
# does.
#
#   tools/demo-backup.sh [BUILD_DIR]      (as root; default: build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
kit="$build/linux-trov-client"
[ -x "$kit/trovbackupvol" ] || { echo "no client kit in $kit: build first (make build-x64)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "the backup demo needs root (loop devices, mounts)" >&2; exit 1; }
for tool in qemu-img e2fsck debugfs mkfs.ext4 losetup unshare sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool (tools/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/trovdemo-backup.XXXXXX)
keep=0
# Loop devices outlive namespaces: detach the one backed by the volume's
# image, found by its device and inode numbers (the name it was attached by
# lay in a mount of the namespace, which is gone).
cleanup() {
    if image=$(stat -c '%Hd:%Ld %i' "$work/volume.img" 2>/dev/null); then
        for loop in $(losetup -n -O NAME,BACK-MAJ:MIN,BACK-INO 2>/dev/null |
            awk -v dev="${image% *}" -v ino="${image#* }" '$2 == dev && $3 == ino {print $1}'); do
            losetup -d "$loop" 2>/dev/null || true
        done
    fi
    if [ "$keep" = 1 ]; then
        find "$work" -mindepth 1 -maxdepth 1 ! -name dest -exec rm -rf {} +
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
# Interrupted: unshare (which ignores the polite signals while it waits) is
# killed, its child, the namespace's first process, dies with it and every
# process inside with that; then the clean-up above runs.
unshare --mount --pid --fork --kill-child --mount-proc --ipc --net --uts \
    env TROV_DEMO_WORK="$work" TROV_DEMO_KIT="$kit" TROV_DEMO_BUILD="$build" \
    sh "$top/tools/demo-backup-inside.sh" &
child=$!
trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null; exit 130' INT TERM HUP
wait "$child"
keep=1
