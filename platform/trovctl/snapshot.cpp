// Taking, keeping and releasing the point-in-time copies, and the unit
// bitmaps over them.
#include <errno.h>

#include "devstate.h"
#include "loopdev.h"
#include "requests.h"

namespace trovemu {

int HandleTake(const StateDir& dir, dev_t dev, bool freeze, volinfo* record, std::string* detail) {
    *detail = "not built yet";
    return ENOSYS;
}

int HandleSetExpBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    return LoadDevice(dir, dev).held ? ENOSYS : ENOENT;
}

int HandleGetIncrBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    return LoadDevice(dir, dev).held ? ENOSYS : ENOENT;
}

int HandleGetSnapBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail) {
    return LoadDevice(dir, dev).held ? ENOSYS : ENOENT;
}

int HandleRelease(const StateDir& dir, dev_t dev, const resultinfo& record, std::string* detail) {
    *detail = "result=" + std::to_string(record.result) + " uuid=" + HexBytes(record.uuid, 16);
    return LoadDevice(dir, dev).held ? ENOSYS : ENOENT;
}

int ResetDevice(const StateDir& dir, dev_t dev, std::string* detail) { return ENOSYS; }

}  // namespace trovemu
