// Registration, the snapshot check, the verify UUID and the control
// parameters; the snapshot's own requests are in snapshot.cpp.
#include "requests.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "devstate.h"
#include "loopdev.h"

namespace trovemu {

int HandleInit(const StateDir& dir, const devno& record, dev_t* bound, std::string* detail) {
    dev_t dev = makedev(record.major, record.minor);
    *bound = dev;
    std::string sys = "/sys/dev/block/" + DevText(dev);
    struct stat st;
    if (stat(sys.c_str(), &st) != 0) {
        *detail = "no such block device";
        return ENODEV;
    }
    DeviceState state = LoadDevice(dir, dev);
    if (state.registered) return EEXIST;
    state.registered = true;
    if (!SaveDevice(dir, dev, state)) {
        *detail = std::string("state not saved: ") + strerror(errno);
        return EIO;
    }
    return 0;
}

int HandleCheck(const StateDir& dir, dev_t dev, std::string* detail) {
    int forced = ParseErrno(dir.Fault("check_errno", dev));
    if (forced) {
        *detail = "fault=check_errno";
        return forced;
    }
    DeviceState state = LoadDevice(dir, dev);
    if (!state.held) return 0;
    *detail = "held minor=" + std::to_string(state.held->loop_minor);
    if (state.held->loop_minor != 0 && LoopInUse(state.held->loop_minor)) return EBUSY;
    return EEXIST;
}

int HandleGetVerifyInfo(const StateDir& dir, dev_t dev, volinfo* answer, std::string* detail) {
    DeviceState state = LoadDevice(dir, dev);
    if (!state.verify_uuid) return ENOENT;
    memset(answer, 0, sizeof(*answer));
    memcpy(answer->uuid, state.verify_uuid->data(), 16);
    *detail = "uuid=" + HexBytes(answer->uuid, 16);
    return 0;
}

int HandleSetCtlParas(const StateDir& dir, const CtlParasArg& record, const char* layout, std::string* detail) {
    char endio[32];
    snprintf(endio, sizeof(endio), "0x%llx", static_cast<unsigned long long>(record.autorecovery_endio));
    std::map<std::string, std::string> values{
        {"queue_depth", std::to_string(record.queue_depth)},
        {"pre_queue_depth", std::to_string(record.pre_queue_depth)},
        {"throughput", std::to_string(record.throughput)},
        {"autorecovery_endio", endio},
        {"layout", layout},
    };
    *detail = "queue_depth=" + values["queue_depth"] + " pre_queue_depth=" + values["pre_queue_depth"] +
              " throughput=" + values["throughput"] + " autorecovery_endio=" + endio;
    if (!WriteKeyValues(dir.File("ctlparas"), values)) return EIO;
    return 0;
}

}  // namespace trovemu
