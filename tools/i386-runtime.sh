#!/bin/sh
# Makes sure i386 programs can run here; quiet and quick when they already
# do. Some x86-64 kernels (virtual machines among them) cannot execute 32-bit
# binaries; there the i386 build runs under qemu-user, registered with
# binfmt_misc as "trov-i386" (flag F: the interpreter is opened now, so it
# also works inside other mount namespaces). Registering needs root; a run
# that cannot make i386 programs run says what is missing and how to get it,
# and ends with status 1.
#
# `make test`, `make test-x64` and `make test-i386` run it before their tests,
# and CTest runs it before the tests of the i386 build and before the
# x86-64 tests that start i386 programs.
set -eu

fail() {
    echo "i386 programs cannot run here: $*" >&2
    exit 1
}

probe=$(mktemp -d "${TMPDIR:-/tmp}/i386probe.XXXXXX")
trap 'rm -rf "$probe"' EXIT
printf 'int main(void){return 0;}\n' > "$probe/p.c"
gcc -m32 -o "$probe/p" "$probe/p.c" 2>"$probe/gcc.err" ||
    fail "no 32-bit program can be built to try (gcc -m32 failed: $(head -1 "$probe/gcc.err")).
Install the i386 compiler libraries: tools/install-deps.sh as root (package g++-multilib)."
"$probe/p" 2>/dev/null && exit 0

bm=/proc/sys/fs/binfmt_misc
if [ "$(id -u)" != 0 ]; then
    fail "this kernel does not execute i386 programs and no emulator is registered for them.
Run tools/i386-runtime.sh once as root: it installs qemu-user and registers qemu-i386 with binfmt_misc."
fi
if [ ! -x /usr/bin/qemu-i386 ]; then
    echo "i386 programs do not run natively: installing qemu-user"
    apt="apt-get -o DPkg::Lock::Timeout=600 -y -q"
    { DEBIAN_FRONTEND=noninteractive $apt install qemu-user </dev/null ||
        { $apt update </dev/null && DEBIAN_FRONTEND=noninteractive $apt install qemu-user </dev/null; }; } ||
        fail "this kernel does not execute i386 programs, and installing qemu-user failed (see above).
Install the Debian package qemu-user, then run tools/i386-runtime.sh again."
fi
[ -e $bm/register ] || mount -t binfmt_misc binfmt_misc $bm ||
    fail "binfmt_misc cannot be mounted on $bm, so qemu-i386 cannot be registered for i386 programs."
if [ ! -e $bm/trov-i386 ]; then
    # Another run may register it at the same moment: its entry is as good.
    printf '%s' ':trov-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
        > $bm/register 2>/dev/null || [ -e $bm/trov-i386 ] ||
        fail "registering qemu-i386 with binfmt_misc ($bm/register) failed."
fi
"$probe/p" ||
    fail "i386 programs do not run even under qemu-i386 (registered as $bm/trov-i386).
Check that the entry is enabled (cat $bm/trov-i386) and that /usr/bin/qemu-i386 runs."
echo "i386 programs run under qemu-i386"
