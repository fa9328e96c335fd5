# demo: a job-script password encrypted with trovencpasswd
set -eu
text=$(printf 'S3cret pass\n' | "$TROV_BIN/trovencpasswd")
printf 'sessionlocationpasswd = %s\n' "$text" > "$TROV_WORK/job.txt"
cat "$TROV_WORK/job.txt"
