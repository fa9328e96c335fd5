#!/bin/sh
# Stand-in for the product's btrfs utility script: "trovbtrfsutil.sh
# stop-balance" is recorded (see trov-standin.sh); any other use is refused.
case $0 in */*) . "${0%/*}/trov-standin.sh" ;; *) . ./trov-standin.sh ;; esac
standin_record trovbtrfsutil.sh "$@"
if [ $# -ne 1 ] || [ "$1" != stop-balance ]; then
    echo "usage: trovbtrfsutil.sh stop-balance" >&2
    exit 2
fi
standin_finish
