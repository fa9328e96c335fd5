# demo: the agent trov_ea over pipes: a ping, then the job result the backup program left
set -eu
boot="$TROV_WORK/agent"
work="$TROV_WORK/agentwork"
mkdir -p "$boot" "$work/logs"
cp "$TROV_BIN/trov_ea" "$boot/"
# The 105-byte job-result record: KiB read, KiB/min, KiB written, KiB/min,
# recovery points, KiB protected, session name, session GUID.
{
    printf '\000\000\020\000\000\000\000\000' ; printf '\130\002\000\000'
    printf '\000\000\010\000\000\000\000\000' ; printf '\054\001\000\000'
    printf '\003\000\000\000' ; printf '\000\000\040\000\000\000\000\000'
    printf 'S0000000003' ; head -c 21 /dev/zero
    printf '6f1c2e3a-9b7d-4c11-a2b3-1234567890ab' ; head -c 1 /dev/zero
} > "$work/logs/linuxtrovjobres"
requests='{"ver": 1, "type": 1, "seq": 1, "fn": 1, "status": 0, "param": {"str": "hello"}}
{"ver": 1, "type": 1, "seq": 2, "fn": 6, "status": 0}'
echo "$requests" | sed 's/^/request: /'
# In namespaces of its own when we can (the agent takes a lock file of the
# node), else as it is.
run() {
    if [ "$(id -u)" = 0 ] && unshare --mount --ipc --net --pid --fork --mount-proc true 2>/dev/null; then
        unshare --mount --ipc --net --pid --fork --mount-proc "$@"
    else
        "$@"
    fi
}
echo "$requests" | run "$boot/trov_ea" --targetworkdir "$work" --zelrootdir "$TROV_WORK/zelroot" |
    tr '\000' '\n' | sed '/^$/d; s/^/reply:   /'
echo "job-result file left: $(ls "$work/logs/linuxtrovjobres" 2>/dev/null || echo none)"
