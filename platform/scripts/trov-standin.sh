# Shared part of the recording stand-ins for the product's scripts and tools
# (sourced, not run). Each call of stand-in NAME is recorded in the directory
# TROV_SCRIPTS_STANDIN_DIR (else the stand-in's own directory):
#   NAME.calls      one line per call: the arguments, each in single quotes
#   NAME.N.args     call N's arguments, each ended by a NUL byte
#   NAME.N.env      call N's environment, each variable ended by a NUL byte
#   standins.trace  one line per call of any stand-in: a CLOCK_MONOTONIC stamp
#                   ("seconds.nanoseconds", as the other stand-ins' traces
#                   have) and the call line
# Its exit status is line N of NAME.results, else the content of NAME.exit,
# else 0; NAME.out, when present, is printed on standard output.
standin_dir=${TROV_SCRIPTS_STANDIN_DIR:-$(cd "$(dirname "$0")" && pwd)}

standin_record() {
    standin_name=$1
    shift
    # Jobs call the stand-ins many times: the record is made with the shell's
    # builtins wherever they do the same as a program would.
    standin_n=
    [ -f "$standin_dir/$standin_name.count" ] && read -r standin_n < "$standin_dir/$standin_name.count"
    standin_n=$((${standin_n:-0} + 1))
    echo "$standin_n" > "$standin_dir/$standin_name.count"
    : > "$standin_dir/$standin_name.$standin_n.args"
    line=$standin_name
    for a in "$@"; do
        printf '%s\0' "$a" >> "$standin_dir/$standin_name.$standin_n.args"
        case $a in
        *"'"* | *"
"*) a=$(printf '%s' "$a" | sed "s/'/'\\\\''/g") ;;
        esac
        line="$line '$a'"
    done
    env -0 > "$standin_dir/$standin_name.$standin_n.env"
    printf '%s\n' "$line" >> "$standin_dir/$standin_name.calls"
    standin_stamp=$(perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC \
        -e 'printf "%.9f", clock_gettime(CLOCK_MONOTONIC)' 2>/dev/null)
    printf '%s %s\n' "${standin_stamp:-0}" "$line" >> "$standin_dir/standins.trace"
}

# The exit status chosen for this call.
standin_status() {
    s=
    if [ -f "$standin_dir/$standin_name.results" ]; then
        i=0
        while IFS= read -r l || [ -n "$l" ]; do
            i=$((i + 1))
            if [ "$i" -eq "$standin_n" ]; then
                s=$l
                break
            fi
        done < "$standin_dir/$standin_name.results"
    fi
    [ -n "$s" ] || [ ! -f "$standin_dir/$standin_name.exit" ] || read -r s < "$standin_dir/$standin_name.exit"
    echo "${s:-0}"
}

# Prints NAME.out and ends with the chosen status.
standin_finish() {
    [ -f "$standin_dir/$standin_name.out" ] && cat "$standin_dir/$standin_name.out"
    exit "$(standin_status)"
}
