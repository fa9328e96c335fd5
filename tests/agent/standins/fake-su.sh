#!/bin/sh
# Stand-in for su and sudo on the agent's pseudo-terminal. Asks for the
# password with the terminal's echo off, compares it with $FAKE_PW and runs
# the command (the last argument) as the calling user, with TROV_ELEVATED=1
# in its environment. "sudo -v" only checks the password, "sudo -n ..."
# fails (a password is always needed), and a command that ends in "id -u"
# prints $FAKE_UID (default 0), as root would. Each call appends
# "<name> <arguments>" to $TROV_TEST_REC/elevated; $FAKE_FAIL makes every
# call fail with that status after the password.
set -u
name=${0##*/}
rec=${TROV_TEST_REC:?TROV_TEST_REC is not set}
printf '%s %s\n' "$name" "$*" >> "$rec/elevated"
[ "$name" = sudo ] && [ "${1:-}" = -n ] && exit 1
stty -echo
printf 'Password: '
IFS= read -r pw
stty echo
printf '\n'
if [ "$pw" != "${FAKE_PW:-}" ]; then
    echo "$name: Authentication failure"
    exit 1
fi
[ -n "${FAKE_FAIL:-}" ] && exit "$FAKE_FAIL"
[ "$name" = sudo ] && [ "${1:-}" = -v ] && exit 0
eval "cmd=\${$#}"
case "$cmd" in
*"id -u") printf '%s\n' "${FAKE_UID:-0}"; exit 0 ;;
esac
TROV_ELEVATED=1 exec /bin/sh -c "$cmd"
