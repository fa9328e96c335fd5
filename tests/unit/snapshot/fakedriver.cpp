// The recording driver behind trovctl_open/_ioctl/_close (see fakedriver.h).
// Linked into a test program before the program's library, it takes the
// place of the real seam.
#include "fakedriver.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "trovctl_seam.h"

namespace fakedriver {

// One Driver per process, shared by the three seam functions and the tests; nothing clears it
// except Reset, so each test resets it first.
Driver& Fake() {
    static Driver driver;
    return driver;
}

}  // namespace fakedriver

using fakedriver::Fake;

int trovctl_open(const char*, int) {
    ++Fake().opens;
    if (Fake().open_errno) {
        errno = Fake().open_errno;
        return -1;
    }
    // An eventfd gives a real, distinct descriptor that trovctl_close can close, with no device
    // behind it.
    return eventfd(0, EFD_CLOEXEC);
}

int trovctl_close(int fd) {
    ++Fake().closes;
    return close(fd);
}

int trovctl_ioctl(int, unsigned long request, void* arg) {
    fakedriver::Request r;
    r.code = request;
    // The length comes from the request code, so the copy is exactly the struct the caller passed,
    // taken before any answer overwrites it.
    const size_t size = TROVCTL_IOC_SIZE(request);
    r.record.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + size);
    const unsigned nr = TROVCTL_IOC_NR(request);
    readbuf* rb = nullptr;
    // For these three requests the argument is a readbuf, and the bitmap it points to is captured
    // too.
    if (nr == TROVCTL_NR_SET_EXPBITMAP || nr == TROVCTL_NR_GET_INCRBITMAP || nr == TROVCTL_NR_GET_SNAPBITMAP) {
        rb = static_cast<readbuf*>(arg);
        r.buffer.assign(rb->buf, rb->buf + rb->buflen);
    }
    auto failure = Fake().fail.find(nr);
    // A configured failure is recorded with its errno and returns before any answer is written, so
    // the caller's record is left as it was.
    if (failure != Fake().fail.end()) {
        r.answer = failure->second;
        Fake().requests.push_back(r);
        errno = failure->second;
        return -1;
    }
    auto fill = [&](const std::vector<uint8_t>& from) {
        // Zero first, then copy at most buflen bytes: a 10-byte answer into a 4-byte buffer writes
        // 4 bytes, and a shorter answer leaves the rest zero.
        memset(rb->buf, 0, rb->buflen);
        memcpy(rb->buf, from.data(), std::min<size_t>(from.size(), rb->buflen));
    };
    auto* info = static_cast<volinfo*>(arg);
    switch (nr) {
    case TROVCTL_NR_TAKE_SNAPSHOT:
    case TROVCTL_NR_TAKE_SNAPSHOT_NOFREEZE: {
        volinfo answer = Fake().take_answer;
        // The caller's volume_len is kept; every other field comes from take_answer.
        answer.volume_len = info->volume_len;
        *info = answer;
        break;
    }
    case TROVCTL_NR_GET_VERIFYINFO:
        *info = Fake().verify_answer;
        break;
    case TROVCTL_NR_GET_INCRBITMAP:
        fill(Fake().changed);
        break;
    case TROVCTL_NR_GET_SNAPBITMAP:
        fill(Fake().written);
        break;
    default:
        break;
    }
    Fake().requests.push_back(r);
    return 0;
}
