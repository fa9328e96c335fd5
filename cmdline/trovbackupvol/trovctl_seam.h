// The backup program's one way to the snapshot driver and the boot-recovery
// component: open, ioctl and close of their control devices. By default these
// are the system calls on the real devices; when TROV_DRIVER_EMULATION names
// a directory, every call goes to the driver emulation libtrovctlemu.so
// (looked up beside the program, then on the library path), which keeps its
// state in that directory.
#pragma once

// A descriptor of the control device at path, or -1 with errno. Under the
// emulation a library that cannot be loaded gives ELIBACC.
int trovctl_open(const char* path, int flags);
// One request: 0 (or the request's non-negative result), or -1 with errno.
int trovctl_ioctl(int fd, unsigned long request, void* arg);
// Closes a descriptor of trovctl_open: 0, or -1 with errno.
int trovctl_close(int fd);
