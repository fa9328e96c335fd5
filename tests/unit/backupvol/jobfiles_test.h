// Helpers of the tests of the job's session files, job result and space
// monitor: the debug log of the test program, an engine connection under a
// root of the test's own, nodes, and little-endian fields of golden records.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "backupvol_env.h"
#include "libzel.h"
#include "trovtest.h"
#include "zellog.h"

namespace jobfilestest {

// The debug log of the test program (level 5) in the work directory; Take()
// returns what was written since the last Take().
class DebugLog {
public:
    DebugLog() {
        path_ = backupvoltest::WorkDir() + "/logs/jobfiles.log";
        ZELInitLogger(path_.c_str(), 5);
        Take();
    }
    std::string Take() {
        const std::string text = trovtest::Exists(path_) ? trovtest::ReadFile(path_) : "";
        std::string fresh = text.substr(std::min(seen_, text.size()));
        seen_ = text.size();
        return fresh;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

// A write connection of the engine whose root is root (the engine's trace
// goes to trace when it is named).
class EngineConnection {
public:
    explicit EngineConnection(const std::string& root, PZELOptions options = nullptr, const std::string& trace = "") {
        if (!trace.empty()) setenv("TROV_ZEL_FAULTS", ("trace=" + trace).c_str(), 1);
        ok_ = ZELConnectEx("", 0, "", "", &handle_, options) == 0 && ZELSetRootPath(handle_, root.c_str()) == 0;
        unsetenv("TROV_ZEL_FAULTS");
    }
    ~EngineConnection() {
        if (handle_) ZELDisconnect(handle_);
    }
    EngineConnection(const EngineConnection&) = delete;
    EngineConnection& operator=(const EngineConnection&) = delete;
    bool ok() const { return ok_; }
    ZELHandle handle() const { return handle_; }

private:
    ZELHandle handle_ = nullptr;
    bool ok_ = false;
};

inline ZELTargetMachineDef Node(const std::string& name, const std::string& uuid = "") {
    ZELTargetMachineDef node{};
    snprintf(node.nodename, sizeof node.nodename, "%s", name.c_str());
    snprintf(node.nodeUUID, sizeof node.nodeUUID, "%s", uuid.c_str());
    return node;
}

// Writes value little-endian into record at offset (width bytes).
inline void PutLE(std::string& record, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) record[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

inline void PutText(std::string& record, size_t offset, const std::string& text) {
    record.replace(offset, text.size(), text);
}

inline std::string OctalMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
}

}  // namespace jobfilestest
