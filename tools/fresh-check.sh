#!/bin/sh
# Runs .ci/run the way CI runs it on a new machine: in a fresh clone of the
# committed tree (no earlier build), after removing the i386 binfmt_misc
# entry this project registers ("trov-i386"; tools/i386-runtime.sh registers
# it again where the kernel needs it). Other binfmt_misc entries are left
# alone. Needs root, like .ci/run.
#
#   tools/fresh-check.sh [--cpus LIST] [--dir DIR] [--keep] [COMMIT]
#
# COMMIT: what to check, HEAD of this checkout by default (main, a branch,
# a commit id). --cpus LIST: run on those processors only (taskset -c LIST;
# 0,1 plays a CI machine with two cores). --dir DIR: make the clone in a new
# directory below DIR (default $TROV_FRESH_DIR, else /var/tmp; the tests pass
# wherever the checkout lies: /tmp, a path with a blank). --keep: keep the
# clone afterwards.
# Prints PASS or FAIL, the time taken and the machine's load; the log of the
# run stays in the file it names.
set -eu

usage() {
    echo "usage: $0 [--cpus LIST] [--dir DIR] [--keep] [COMMIT]" >&2
    exit 2
}

cpus=
parent=${TROV_FRESH_DIR:-/var/tmp}
keep=0
ref=HEAD
while [ $# -gt 0 ]; do
    case "$1" in
    --cpus) [ $# -ge 2 ] || usage; cpus=$2; shift ;;
    --dir) [ $# -ge 2 ] || usage; parent=$2; shift ;;
    --keep) keep=1 ;;
    -*) usage ;;
    *) ref=$1 ;;
    esac
    shift
done

src=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$src" rev-parse --verify --quiet "$ref^{commit}") || { echo "$0: no commit $ref" >&2; exit 2; }
if [ "$ref" = HEAD ] && [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes in $src are not part of the check"
fi

# Some tests run a program as an ordinary user, who must be able to reach
# the clone.
dir=$(mktemp -d "$parent/trov-fresh.XXXXXX")
chmod 0755 "$dir"
log=$dir.log
cleanup() {
    if [ $keep = 1 ]; then echo "clone kept in $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

git clone -q --no-checkout "$src" "$dir/trov"
git -C "$dir/trov" checkout -q --detach "$commit"

entry=/proc/sys/fs/binfmt_misc/trov-i386
if [ -e $entry ]; then
    echo -1 > $entry
    echo "removed the binfmt_misc entry $entry"
else
    echo "no binfmt_misc entry $entry to remove"
fi

run=.ci/run
[ -n "$cpus" ] && run="taskset -c $cpus .ci/run"
echo "fresh .ci/run of $(git -C "$dir/trov" log -1 --format='%h %s') in $dir/trov"
echo "processors: $(if [ -n "$cpus" ]; then echo "$cpus (taskset)"; else nproc; fi), of $(nproc --all); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
if (cd "$dir/trov" && exec $run) > "$log" 2>&1 < /dev/null; then
    result=PASS
else
    result=FAIL
fi
took=$(( $(date +%s) - start ))
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || true
echo "$result: fresh .ci/run took $((took / 60)) min $((took % 60)) s (log: $log)"
[ $result = PASS ]
