#!/bin/bash
# A stand-in for su, sudo and pass-phrase programs on a pseudo-terminal.
# FAKE_MODE picks the behaviour, FAKE_PW the accepted password; what it is
# given lands in $FAKE_DIR: args.<name> (one argument a line), got (one
# answer a line), pid.
d="$FAKE_DIR"
name=$(basename "$0")
echo $$ > "$d/pid"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args.$name"

# prompt TEXT ECHO_OFF SECONDS: shows TEXT and reads one line into pw.
prompt() {
    [ "$2" = 1 ] && stty -echo
    printf '%s' "$1"
    IFS= read -r -t "${3:-20}" pw
    local rc=$?
    [ "$2" = 1 ] && stty echo
    printf '\n'
    [ $rc = 0 ] && printf '%s\n' "$pw" >> "$d/got"
    return $rc
}
# Runs the command, the last argument (su -mc CMD, sudo ... sh -c CMD).
run_cmd() {
    local cmd="${!#}"
    [ "$cmd" = -v ] && exit 0  # sudo -v: the password was all
    exec /bin/sh -c "$cmd"
}

mode="${FAKE_MODE:-ok}"
[ "$name" = sudo ] && [ "$1" = -v ] && mode="${FAKE_SUDO_V:-$mode}"
[ "$name" = sudo ] && [ "$1" = -n ] && mode="${FAKE_SUDO_N:-$mode}"
case "$mode" in
    ok)
        prompt 'Password: ' 1 || exit 1
        [ "$pw" = "$FAKE_PW" ] || { echo "$name: Authentication failure"; exit 1; }
        run_cmd "$@" ;;
    sudo-ok)
        prompt "[sudo] password for tv: " 1 || exit 1
        [ "$pw" = "$FAKE_PW" ] || { echo 'Sorry, try again.'; exit 1; }
        run_cmd "$@" ;;
    echo-on)
        prompt 'Password: ' 0 3 || { echo 'no answer'; exit 1; }
        exit 2 ;;
    no-prompt) run_cmd "$@" ;;
    pass) exit 0 ;;
    print-uid)
        prompt 'Password: ' 1 || exit 1
        [ "$pw" = "$FAKE_PW" ] || { echo "$name: Authentication failure"; exit 1; }
        printf '%s\n' "$FAKE_UID" ;;
    fail) echo "$name: a password is required"; exit 1 ;;
    silent) sleep 60 ;;
    hang)
        prompt 'Password: ' 1
        sleep 60 &
        echo $! > "$d/childpid"
        wait ;;
    change)
        prompt 'Password: ' 1
        printf 'You are required to change your password immediately (administrator enforced)\n'
        printf 'Changing password for tv.\n'
        prompt 'Current password: ' 1 60 ;;
    change-quiet)
        prompt '[sudo] password for tv: ' 1
        printf 'Changing password for tv.\n'
        sleep 60 ;;
    signal)
        prompt 'Password: ' 1
        kill -KILL $$ ;;
    retry)
        prompt '[sudo] password for tv: ' 1 3
        stty -echo
        # Both lines in one write, so they reach the terminal as one chunk
        # (printf to a terminal would write each line on its own).
        printf 'Sorry, try again.\n[sudo] password for tv: ' > "$d/retry"
        cat "$d/retry"
        IFS= read -r -t 3 pw && printf '%s\n' "$pw" >> "$d/got"
        exit 1 ;;
    many)
        for i in 1 2 3 4 5 6; do
            prompt 'Password: ' 1 3 || exit 9
            sleep 1
        done
        exit 0 ;;
    warning)
        prompt '[sudo] password for tv: ' 1 || exit 1
        printf 'Warning: the fake sudo speaks first\n'
        run_cmd "$@" ;;
    passphrase)
        prompt 'Enter passphrase (empty for no passphrase): ' 1 || exit 1
        p1=$pw
        prompt 'Enter same passphrase again: ' 1 || exit 1
        [ "$p1" = "$pw" ] || exit 3
        exit 0 ;;
    *) echo "unknown mode $mode"; exit 99 ;;
esac
