// Interface of our snapshot-driver emulation libtrovctlemu.so (platform/trovctl).
// The backup program's control-device seam loads the library by name when
// TROV_DRIVER_EMULATION names the emulation's state directory, and hands it
// every open, ioctl and close of the control devices.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Opens one of the emulated control devices ("/dev/trovctl", and
// "/dev/instbmrctl" when the settings name an address). A real descriptor
// (close-on-exec when flags ask for it), or -1 with errno.
typedef int (*trovctlemu_open_fn)(const char* statedir, const char* path, int flags);
// One request on a descriptor of trovctlemu_open: 0, or -1 with errno.
typedef int (*trovctlemu_ioctl_fn)(int fd, unsigned long request, void* arg);
// Closes a descriptor of trovctlemu_open.
typedef int (*trovctlemu_close_fn)(int fd);

int trovctlemu_open(const char* statedir, const char* path, int flags);
int trovctlemu_ioctl(int fd, unsigned long request, void* arg);
int trovctlemu_close(int fd);

#ifdef __cplusplus
}
#endif

#define TROVCTLEMU_LIBRARY "libtrovctlemu.so"
#define TROVCTLEMU_ENV "TROV_DRIVER_EMULATION"

// Strict mode writes this 32-byte pattern over every unit that a needed-unit
// bitmap marks as not needed: every 512-byte sector of such a unit consists
// of it, repeated.
#define TROVCTLEMU_POISON "TROVCTLEMU:POISON:unit-not-kept\n"
#define TROVCTLEMU_POISON_LEN 32
