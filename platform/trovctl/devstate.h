// What the emulation keeps per registered source device, in the file "state"
// of the device's directory, beside the snapshot copy and the base.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "statedir.h"

namespace trovemu {

using Uuid = std::array<uint8_t, 16>;

struct HeldSnapshot {
    uint32_t loop_minor = 0;  // snapshot block device (major 7); 0 when none was attached
    int64_t length = 0;       // bytes of the source device at the take
    uint32_t size4bit = 0;
    uint32_t bitmap_len = 0;
    int32_t mode = 0;         // -2 when a base of the same length was there
    std::string copy;         // "clone" or "copy": how the point-in-time copy was made
};

struct DeviceState {
    bool registered = false;
    std::optional<Uuid> verify_uuid;
    int64_t base_length = -1;  // a base exists when not negative
    std::optional<HeldSnapshot> held;
};

DeviceState LoadDevice(const StateDir& dir, dev_t dev);
bool SaveDevice(const StateDir& dir, dev_t dev, const DeviceState& state);

// Files of a device's directory.
std::string SnapshotCopy(const StateDir& dir, dev_t dev);   // attached to the loop device
std::string PristineClone(const StateDir& dir, dev_t dev);  // clone path: never written after the take
std::string PristineHashes(const StateDir& dir, dev_t dev); // copy path: unit hashes taken while copying
std::string BaseClone(const StateDir& dir, dev_t dev);
std::string BaseHashes(const StateDir& dir, dev_t dev);
std::string NeededBitmap(const StateDir& dir, dev_t dev);   // the last pushed needed-unit bitmap
std::string PoisonedBitmap(const StateDir& dir, dev_t dev); // units strict mode has poisoned

}  // namespace trovemu
