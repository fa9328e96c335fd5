#!/bin/sh
# Recording stand-in for mount, umount, mount.cifs and mount.s3; tests put it
# first on PATH under those names (see mountstandins.h).
#
# Call n of program P is recorded in $TROV_STANDIN_DIR as P.n.args (the
# arguments, each ended by a NUL byte) and P.n.in (its standard input). Its
# exit status is line n of P.results (0 when there is no such line); P.out,
# when present, is printed on standard output. A mount that succeeds mounts a
# tmpfs named after the location on the mount point (options from
# tmpfs.opts), unless its options ask for "not_mount_cifs"; an umount that
# succeeds unmounts its last argument.
set -u
prog=${0##*/}
dir=${TROV_STANDIN_DIR:?TROV_STANDIN_DIR is not set}

n=$(cat "$dir/$prog.count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/$prog.count"
: > "$dir/$prog.$n.args"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/$prog.$n.args"; done
cat > "$dir/$prog.$n.in"

status=$(sed -n "${n}p" "$dir/$prog.results" 2>/dev/null)
status=${status:-0}
[ -f "$dir/$prog.out" ] && cat "$dir/$prog.out"
[ "$status" = 0 ] || exit "$status"

# The real program, never this stand-in.
real() {
    for d in /usr/bin /bin /usr/sbin /sbin; do
        if [ -x "$d/$1" ]; then echo "$d/$1"; return 0; fi
    done
    echo "stand-in: no real $1" >&2
    exit 99
}

case "$prog" in
umount)
    eval "target=\${$#}"
    "$(real umount)" "$target" || exit 32
    ;;
*)
    # The first two words that are not options: location and mount point.
    loc=
    mp=
    skip=0
    for a in "$@"; do
        if [ "$skip" = 1 ]; then
            skip=0
            case "$a" in *not_mount_cifs*) exit 0 ;; esac
            continue
        fi
        case "$a" in
        -o) skip=1; continue ;;
        -*) continue ;;
        esac
        if [ -z "$loc" ]; then loc=$a; elif [ -z "$mp" ]; then mp=$a; fi
    done
    opts=$(cat "$dir/tmpfs.opts" 2>/dev/null || echo mode=0755)
    "$(real mount)" -t tmpfs -o "$opts" "$loc" "$mp" || exit 32
    ;;
esac
exit 0
