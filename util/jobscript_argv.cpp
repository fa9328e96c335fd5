// A job script as an argument vector for a command-line parser, and the
// way the older parsers read scripts.

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "legacy_script.h"
#include "zellegacyjobs.h"
#include "zellog.h"

namespace {

// Slots beyond kMostEntries leave room for the pair that crosses the limit, the --reboot flag, the
// --network pair and the closing null pointer.
constexpr int kSlots = 100;
constexpr size_t kSlotSize = 1024;
// 1014 plus the two dashes plus the terminator is 1017 bytes, which fits a 1024-byte slot, so Put
// never cuts a checked item.
constexpr size_t kLongestItem = 1014;
constexpr int kMostEntries = 90;

// The process-wide vector: slot i holds entry i, argt points at the slots.
char args[kSlots][kSlotSize];
// ParseJobscript hands out argt as argv, so the vector stays valid after the call and is
// overwritten by the next one.
char* argt[kSlots];

// Exact, case-sensitive match; these keys are folded into one --network value instead of becoming
// options.
bool IsNetworkKey(const std::string& key) {
    for (const char* k : {"confignic", "autodhcp", "ipaddr", "netmask", "gateway", "device", "ip", "dhcp"}) {
        if (key == k) return true;
    }
    return false;
}

// Writes text into slot argc and advances argc; text longer than kSlotSize - 1 bytes is cut by
// snprintf.
void Put(int& argc, const char* text) {
    snprintf(args[argc], kSlotSize, "%s", text);
    ++argc;
}

// Adds the pairs of the script to the vector; 0, or -1 (logged).
int FillArguments(const ConfigFile& script, int& argc) {
    // Collects network pairs as key=value joined by ';', e.g. "dhcp=yes;device=eth0", in the order
    // contents() yields them.
    std::string network;
    for (const auto& [key, value] : script.contents()) {
        if (IsNetworkKey(key)) {
            std::string item = key + "=" + value;
            // The separator is counted, and the total must stay below kSlotSize so Put stores it
            // whole.
            if (network.size() + (network.empty() ? 0 : 1) + item.size() >= kSlotSize) {
                ZEL_LOG(0, "The network settings inside jobscript are too long!\n");
                return -1;
            }
            if (!network.empty()) network += ";";
            network += item;
            continue;
        }
        if (key == "reboot") {
            // Only "yes", in any case, adds --reboot; any other value adds nothing and takes no
            // slot.
            if (strcasecmp(value.c_str(), "yes") == 0) Put(argc, "--reboot");
            continue;
        }
        if (key.size() > kLongestItem) {
            ZEL_LOG(0, "Item(%s) is too long!\n", key.c_str());
            return -1;
        }
        Put(argc, ("--" + key).c_str());
        if (value.size() > kLongestItem) {
            ZEL_LOG(0, "Item(%s)'s value is too long!\n", key.c_str());
            return -1;
        }
        Put(argc, value.c_str());
        // The count is checked after both slots are written, so the pair that crosses the limit is
        // stored before -1 is returned.
        if (argc > kMostEntries) {
            ZEL_LOG(0, "The number of items inside jobscript exceeds limitation. !\n");
            return -1;
        }
    }
    if (!network.empty()) {
        Put(argc, "--network");
        Put(argc, network.c_str());
    }
    return 0;
}

}  // namespace

namespace trov::legacy {

// Parses the file with "=" between key and value, "#" for comments and "EndConfigFile" as the end
// marker. Returns null for a null path or a file_not_found exception; other exceptions from
// ConfigFile pass to the caller.
std::unique_ptr<ConfigFile> ReadScript(const char* path) {
    if (!path) return nullptr;
    try {
        return std::make_unique<ConfigFile>(path, false, "=", "#", "EndConfigFile");
    } catch (const ConfigFile::file_not_found&) {
        return nullptr;
    }
}

}  // namespace trov::legacy

// Builds argv for a command-line parser: slot 0 holds program_name, then "--key" and the value for
// each script pair, then --network with the folded network settings. *argv is set to the shared
// argt, and on a FillArguments failure *argc and the closing null still describe the slots filled
// so far. Returns 0 or -1.
extern "C" int ParseJobscript(const char* filename, int* argc, char*** argv, char* program_name) {
    if (!argc || !argv) return -1;
    for (int i = 0; i < kSlots; ++i) argt[i] = args[i];
    *argv = argt;
    *argc = 0;
    // While the script is unread, argv[0] is null and *argc 0, which is what callers see if it
    // cannot be read.
    argt[0] = nullptr;
    std::unique_ptr<ConfigFile> script = trov::legacy::ReadScript(filename);
    if (!script) return -1;
    // Restored from the null set above once the script has been read.
    argt[0] = args[0];
    const char* program = program_name ? program_name : "";
    if (strlen(program) >= kSlotSize) {
        ZEL_LOG(0, "%s: The program name is too long!\n", "ParseJobscript");
        argt[0] = nullptr;
        return -1;
    }
    int count = 0;
    Put(count, program);
    int rc = FillArguments(*script, count);
    *argc = count;
    argt[count] = nullptr;  // the vector ends like a program's
    return rc;
}
