#include "devstate.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

namespace trovemu {

namespace {

bool ToInt(const std::map<std::string, std::string>& values, const char* key, long long* out) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(it->second.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return false;
    *out = n;
    return true;
}

}  // namespace

DeviceState LoadDevice(const StateDir& dir, dev_t dev) {
    DeviceState state;
    auto values = ReadKeyValues(dir.DeviceDir(dev) + "/state");
    long long n = 0;
    state.registered = values.count("registered") && values["registered"] == "1";
    if (values.count("verify_uuid")) {
        Uuid uuid{};
        if (ParseHexBytes(values["verify_uuid"], uuid.data(), uuid.size())) state.verify_uuid = uuid;
    }
    if (ToInt(values, "base_length", &n)) state.base_length = n;
    if (values.count("held") && values["held"] == "1") {
        HeldSnapshot held;
        if (ToInt(values, "loop_minor", &n)) held.loop_minor = static_cast<uint32_t>(n);
        if (ToInt(values, "length", &n)) held.length = n;
        if (ToInt(values, "size4bit", &n)) held.size4bit = static_cast<uint32_t>(n);
        if (ToInt(values, "bitmap_len", &n)) held.bitmap_len = static_cast<uint32_t>(n);
        if (ToInt(values, "mode", &n)) held.mode = static_cast<int32_t>(n);
        held.copy = values["copy"];
        state.held = held;
    }
    return state;
}

bool SaveDevice(const StateDir& dir, dev_t dev, const DeviceState& state) {
    std::string devdir = dir.DeviceDir(dev);
    if (mkdir(devdir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    std::map<std::string, std::string> values;
    values["registered"] = state.registered ? "1" : "0";
    if (state.verify_uuid) values["verify_uuid"] = HexBytes(state.verify_uuid->data(), state.verify_uuid->size());
    if (state.base_length >= 0) values["base_length"] = std::to_string(state.base_length);
    if (state.held) {
        values["held"] = "1";
        values["loop_minor"] = std::to_string(state.held->loop_minor);
        values["length"] = std::to_string(state.held->length);
        values["size4bit"] = std::to_string(state.held->size4bit);
        values["bitmap_len"] = std::to_string(state.held->bitmap_len);
        values["mode"] = std::to_string(state.held->mode);
        values["copy"] = state.held->copy;
    }
    return WriteKeyValues(devdir + "/state", values);
}

std::string SnapshotCopy(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/snapshot.img"; }
std::string PristineClone(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/pristine.img"; }
std::string PristineHashes(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/pristine.hashes"; }
std::string BaseClone(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/base.img"; }
std::string BaseHashes(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/base.hashes"; }
std::string NeededBitmap(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/needed.bitmap"; }
std::string PoisonedBitmap(const StateDir& dir, dev_t dev) { return dir.DeviceDir(dev) + "/poisoned.bitmap"; }

}  // namespace trovemu
