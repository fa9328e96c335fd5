// The boot-recovery component's auto-recovery end-I/O address.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "agentdaemon.h"
#include "trovctl_def.h"
#include "trovctl_seam.h"
#include "zellog.h"

void* trov_get_autorecovery_endio() {
    const int fd = trovctl_open(TROVCTL_INSTBMR_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The device answers 4 bytes; in the x86-64 build they fill the low half
    // of the zeroed pointer.
    void* address = nullptr;
    if (trovctl_ioctl(fd, IOCTL_INSTBMR_GET_ENDIO, &address) < 0) {
        const int err = errno;
        ZEL_LOG(0, "get instbmr autorecovery address error[%d:%s].\n", err, strerror(err));
        address = nullptr;
    } else {
        ZEL_LOG(0, "get instbmr autorecovery address is %p.\n", address);
    }
    trovctl_close(fd);
    return address;
}
