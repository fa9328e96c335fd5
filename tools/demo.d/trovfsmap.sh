# demo: used-block map of a small ext4 volume (trovfsmap)
set -eu
img="$TROV_WORK/demo-ext4.img"
mkdir -p "$TROV_WORK/demo-src"
head -c 300000 /dev/urandom > "$TROV_WORK/demo-src/data.bin"
echo "hello" > "$TROV_WORK/demo-src/hello.txt"
truncate -s 32M "$img"
mkfs.ext4 -q -F -b 4096 -d "$TROV_WORK/demo-src" "$img"
echo "\$ trovfsmap demo-ext4.img"
"$TROV_BIN/trovfsmap" "$img"
