# Shared by the map benchmarks (sourced, not run): timing of trovfsmap
# against a partclone program over several runs, and the report.
#
# time_maps IMAGE PARTCLONE WORK RUNS: runs both RUNS times on IMAGE, leaves
# the last outputs in WORK/map.txt and WORK/domain.txt and the times in
# $ours and $theirs.
# partclone_blocks BLOCKSIZE DOMAIN: the used runs of a partclone domain
# file, "first count" in blocks, one a line.
# merge_runs: joins sorted "first count" lines into maximal runs.
# report TITLE PARTCLONE: compares WORK/ours.runs with WORK/theirs.runs and
# prints the medians and their ratio; fails when the maps differ.

now() { date +%s.%N; }
diff_s() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

partclone_blocks() {
    awk -v bs="$1" 'function hex(s,  i, n) { n = 0; s = tolower(substr(s, 3));
                                           for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1;
                                           return n }
                  /^0x/ && $3 == "+" { printf "%.0f %.0f\n", hex($1) / bs, hex($2) / bs }' "$2"
}

merge_runs() {
    awk '{ if (have && $1 <= pe) { if ($1 + $2 > pe) pe = $1 + $2 }
           else { if (have) printf "%.0f %.0f\n", ps, pe - ps; ps = $1; pe = $1 + $2; have = 1 } }
         END { if (have) printf "%.0f %.0f\n", ps, pe - ps }'
}

time_maps() {
    ours=""
    theirs=""
    i=0
    while [ "$i" -lt "$4" ]; do
        t0=$(now)
        "$map" "$1" > "$3/map.txt"
        t1=$(now)
        "$2" -D -q -s "$1" -O "$3/domain.txt" -L "$3/partclone.log" >/dev/null 2>&1
        t2=$(now)
        ours="$ours $(diff_s "$t1" "$t0")"
        theirs="$theirs $(diff_s "$t2" "$t1")"
        i=$((i + 1))
    done
    tail -n +2 "$3/map.txt" > "$3/ours.runs"
}

report() {
    if cmp -s "$work/ours.runs" "$work/theirs.runs"; then
        agree="the maps agree ($(wc -l < "$work/ours.runs") runs)"
    else
        agree="THE MAPS DIFFER"
    fi
    m_ours=$(median "$ours")
    m_theirs=$(median "$theirs")
    echo "$1, $runs runs; $agree"
    echo "  $(head -1 "$work/map.txt")"
    printf '  trovfsmap           median %.4f s  (runs:%s)\n' "$m_ours" "$ours"
    printf '  %-18s  median %.4f s  (runs:%s)\n' "$2 -D" "$m_theirs" "$theirs"
    printf '  ratio partclone / trovfsmap: %.1f\n' "$(awk -v a="$m_theirs" -v b="$m_ours" 'BEGIN { print a / b }')"
    [ "$agree" != "THE MAPS DIFFER" ]
}
