#!/bin/sh
# Times trovfsmap against partclone.extfs -D on a 2 TiB sparse ext4 image
# (a few hundred MiB on disk) and prints the median of each and their ratio.
# RUNS (default 7) sets the number of runs, BENCH_DIR where the image goes
# (default /var/tmp).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
map="$top/build/bin/trovfsmap"
runs=${RUNS:-7}
. "$top/bench/common.sh"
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

time_maps "$img" partclone.extfs "$work" "$runs"
partclone_blocks 4096 "$work/domain.txt" | merge_runs > "$work/theirs.runs"
report "2 TiB ext4 image" partclone.extfs
