#!/bin/sh
# Makes sure i386 programs can run here. Some x86-64 kernels (virtual
# machines among them) cannot execute 32-bit binaries; there the i386 build
# runs under qemu-user, registered with binfmt_misc (flag F: the interpreter
# is opened now, so it also works inside other mount namespaces).
set -eu
probe=$(mktemp -d /tmp/i386probe.XXXXXX)
trap 'rm -rf "$probe"' EXIT
printf 'int main(void){return 0;}\n' > "$probe/p.c"
gcc -m32 -o "$probe/p" "$probe/p.c"
"$probe/p" 2>/dev/null && exit 0

if [ ! -x /usr/bin/qemu-i386 ]; then
    echo "i386 programs do not run natively: installing qemu-user"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q install qemu-user </dev/null ||
        { apt-get -o DPkg::Lock::Timeout=600 -y -q update </dev/null &&
          DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q install qemu-user </dev/null; }
fi
bm=/proc/sys/fs/binfmt_misc
[ -e $bm/register ] || mount -t binfmt_misc binfmt_misc $bm
if [ ! -e $bm/trov-i386 ]; then
    printf '%s' ':trov-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' > $bm/register
fi
"$probe/p" || { echo "i386 programs still cannot run" >&2; exit 1; }
echo "i386 programs run under qemu-i386"
