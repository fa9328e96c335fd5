#!/bin/sh
# Recording stand-in for the product's tools that the agent runs: the backup
# program (trovbackupvol), the bare-metal-recovery program (trovbmr), the job
# monitor (trovmonitor), the driver installer (driverinstall) and killall.
#
# Every call appends "<name> <arguments>" to $TROV_TEST_REC/calls, with
# "[elevated] " in front when it came through the fake su or sudo. The backup
# and recovery stand-ins also record their pid (<name>.pid), the jobID they
# were given (<name>.jobid) and the user id (<name>.uid). Their options:
#   --exit N        end with status N (default 0)
#   --run           keep running until cancelled or killed
#   --stdin         save what arrives on standard input (<name>.stdin)
#   --umask         save the file-creation mask (<name>.umask, whole once it is there)
# "trovmonitor --canceljob" and "trovbmr --cancel" end the running backup or
# recovery stand-in and wait for its end, unless $TROV_TEST_REC/ignore-cancel
# exists (then the stand-ins also ignore SIGTERM).
set -u
name=${0##*/}
rec=${TROV_TEST_REC:?TROV_TEST_REC is not set}
prefix=
[ "${TROV_ELEVATED:-}" = 1 ] && prefix="[elevated] "
printf '%s%s %s\n' "$prefix" "$name" "$*" >> "$rec/calls"

# Ends the stand-in whose pid file is given and waits until it is gone.
cancel() {
    [ -e "$rec/ignore-cancel" ] && return 0
    pid=$(cat "$rec/$1.pid" 2>/dev/null) || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    i=0
    while [ $i -lt 500 ]; do
        state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
        case "$state" in ''|Z|X) return 0 ;; esac
        sleep 0.01
        i=$((i + 1))
    done
}

case "$name" in
trovmonitor)
    [ "${1:-}" = --canceljob ] && cancel trovbackupvol
    exit 0 ;;
trovbmr)
    if [ "${1:-}" = --cancel ]; then cancel trovbmr; exit 0; fi ;;
trovbackupvol|TrovBackupVol) ;;
*) exit 0 ;;
esac

# The backup or recovery program.
me=$name
[ "$me" = TrovBackupVol ] && me=trovbackupvol
status=0
run=0
while [ $# -gt 0 ]; do
    case "$1" in
    --exit) status=$2; shift ;;
    --run) run=1 ;;
    --stdin) cat > "$rec/$me.stdin" ;;
    --umask) umask > "$rec/$me.umask.tmp" && mv "$rec/$me.umask.tmp" "$rec/$me.umask" ;;
    esac
    shift
done
printf '%s\n' "${jobID-unset}" > "$rec/$me.jobid"
id -u > "$rec/$me.uid"
echo $$ > "$rec/$me.pid.tmp" && mv "$rec/$me.pid.tmp" "$rec/$me.pid"
if [ $run = 1 ]; then
    if [ -e "$rec/ignore-cancel" ]; then trap '' TERM; else trap 'exit 143' TERM; fi
    while :; do sleep 0.05; done
fi
exit "$status"
