// trovctlemu: looks at and steers the snapshot-driver emulation's state
// directory (TROV_DRIVER_EMULATION, or -d DIR).
//   trovctlemu status                 settings, fault switches and every registered device
//   trovctlemu list                   the snapshots held: device, snapshot device, size, mode, copy
//   trovctlemu reset DEVICE           drops a device's snapshot, base and registration
//   trovctlemu reset --all            the same for every device of the state directory
//   trovctlemu fault KEY=VALUE...     sets fault switches (KEY or KEY@MAJOR:MINOR)
//   trovctlemu fault --clear [KEY...] clears the named switches, or all
//   trovctlemu set KEY=VALUE...       changes settings (size4bit, strict, keep_pushes, instbmr_endio)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "devstate.h"
#include "requests.h"
#include "statedir.h"
#include "trovctlemu.h"
#include "trovcpp/unique_fd.h"

using namespace trovemu;

namespace {

int Usage() {
    fprintf(stderr,
            "usage: trovctlemu [-d STATE_DIR] status | list | reset DEVICE | reset --all | fault KEY=VALUE... |\n"
            "       fault --clear [KEY...] | set KEY=VALUE...\n"
            "DEVICE is MAJOR:MINOR or a block device; STATE_DIR defaults to $%s.\n",
            TROVCTLEMU_ENV);
    return 2;
}

bool DeviceArgument(const char* text, dev_t* dev) {
    if (ParseDevText(text, dev)) return true;
    struct stat st;
    if (stat(text, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *dev = st.st_rdev;
    return true;
}

std::vector<dev_t> Devices(const StateDir& dir) {
    std::vector<dev_t> devices;
    trov::UniqueDir d(opendir(dir.path().c_str()));
    while (dirent* entry = d ? readdir(d.get()) : nullptr) {
        unsigned int ma, mi;
        char tail;
        if (sscanf(entry->d_name, "dev-%u-%u%c", &ma, &mi, &tail) == 2) devices.push_back(makedev(ma, mi));
    }
    return devices;
}

void PrintHeld(dev_t dev, const HeldSnapshot& held) {
    printf("%s /dev/loop%u length=%lld size4bit=%u bitmap_len=%u mode=%d copy=%s\n", DevText(dev).c_str(),
           held.loop_minor, static_cast<long long>(held.length), held.size4bit, held.bitmap_len, held.mode,
           held.copy.c_str());
}

int Status(const StateDir& dir, bool held_only) {
    if (!held_only) {
        for (const char* file : {"settings", "faults"}) {
            printf("[%s]\n", file);
            for (const auto& [key, value] : ReadKeyValues(dir.File(file))) printf("%s=%s\n", key.c_str(), value.c_str());
        }
        printf("[devices]\n");
    }
    for (dev_t dev : Devices(dir)) {
        DeviceState state = LoadDevice(dir, dev);
        if (held_only) {
            if (state.held) PrintHeld(dev, *state.held);
            continue;
        }
        printf("%s registered=%d verify_uuid=%s base_length=%lld\n", DevText(dev).c_str(), state.registered ? 1 : 0,
               state.verify_uuid ? HexBytes(state.verify_uuid->data(), 16).c_str() : "none",
               static_cast<long long>(state.base_length));
        if (state.held) {
            printf("  held: ");
            PrintHeld(dev, *state.held);
        }
    }
    return 0;
}

// Drops what the state directory holds of dev (its snapshot device
// detached first): 0, or 1 after a failure.
int Reset(const StateDir& dir, dev_t dev) {
    std::string detail;
    int error = ResetDevice(dir, dev, &detail);
    dir.Trace(MonotonicStamp() + " tool reset dev=" + DevText(dev) + " " + detail + (error ? " failed" : ""));
    printf("%s: %s\n", DevText(dev).c_str(), detail.c_str());
    return error ? 1 : 0;
}

int Edit(const StateDir& dir, const char* file, int argc, char** argv) {
    StateLock lock(dir);
    auto values = ReadKeyValues(dir.File(file));
    if (argc > 0 && strcmp(argv[0], "--clear") == 0) {
        if (argc == 1) values.clear();
        for (int i = 1; i < argc; ++i) values.erase(argv[i]);
    } else {
        if (argc == 0) return Usage();
        for (int i = 0; i < argc; ++i) {
            const char* eq = strchr(argv[i], '=');
            if (!eq || eq == argv[i]) return Usage();
            values[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        }
    }
    if (!WriteKeyValues(dir.File(file), values)) {
        perror("trovctlemu");
        return 1;
    }
    if (strcmp(file, "settings") == 0) {
        Settings settings = dir.ReadSettings();
        if (!settings.problem.empty()) fprintf(stderr, "trovctlemu: setting not understood: %s\n", settings.problem.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* state = getenv(TROVCTLEMU_ENV);
    int arg = 1;
    if (argc > 2 && strcmp(argv[1], "-d") == 0) {
        state = argv[2];
        arg = 3;
    }
    if (!state || !*state || arg >= argc) return Usage();
    StateDir dir(state);
    if (!dir.Usable()) {
        fprintf(stderr, "trovctlemu: %s: %s\n", state, strerror(errno));
        return 1;
    }
    std::string command = argv[arg++];
    if (command == "status" && arg == argc) return Status(dir, false);
    if (command == "list" && arg == argc) return Status(dir, true);
    if (command == "fault") return Edit(dir, "faults", argc - arg, argv + arg);
    if (command == "set") return Edit(dir, "settings", argc - arg, argv + arg);
    if (command == "reset" && arg + 1 == argc && strcmp(argv[arg], "--all") == 0) {
        StateLock lock(dir);
        int result = 0;
        for (dev_t dev : Devices(dir)) result |= Reset(dir, dev);
        return result;
    }
    if (command == "reset" && arg + 1 == argc) {
        dev_t dev;
        if (!DeviceArgument(argv[arg], &dev)) {
            fprintf(stderr, "trovctlemu: %s is no device\n", argv[arg]);
            return 2;
        }
        StateLock lock(dir);
        return Reset(dir, dev);
    }
    return Usage();
}
