#!/bin/sh
# Stand-in for a backup-server installation's built-in pre-snapshot script:
# records its call (see trov-standin.sh) and ends with the chosen status.
. "$(dirname "$0")/trov-standin.sh"
standin_record buildin.sh "$@"
standin_finish
