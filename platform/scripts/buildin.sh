#!/bin/sh
# Stand-in for a backup-server installation's built-in pre-snapshot script:
# records its call (see trov-standin.sh) and ends with the chosen status.
case $0 in */*) . "${0%/*}/trov-standin.sh" ;; *) . ./trov-standin.sh ;; esac
standin_record buildin.sh "$@"
standin_finish
