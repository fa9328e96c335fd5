#!/bin/sh
# check-exports.sh LIBRARY DIR: compares the library's exported names with
# the union of DIR/*.exports.
set -eu
lib=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' | sort -u > "$tmp/actual"
cat "$dir"/*.exports | grep -v '^#' | grep -v '^$' | sort -u > "$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/actual"; then
    echo "exports differ: - expected only, + exported only" >&2
    exit 1
fi
echo "$(wc -l < "$tmp/actual") names exported as listed"
