// Small services over ConfigFile: one value from a file, and a whole file
// to and from a key-to-text map.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "ConfigFile.h"
#include "trovcpp/unique_fd.h"
#include "zellog.h"

namespace {

const char kDelimiter[] = "=";
const char kComment[] = "#";
const char kSentry[] = "EndConfigFile";
const char kWhiteSpace[] = " \n\t\v\r\f";

// Why a pair, written as "key = value" lines, would not read back as the
// same pair (null when it would): a key line is split at the first
// delimiter, a line holding the end marker ends the file, and a value line
// after the first ends the value when it is blank or holds the delimiter
// (it then starts a key of its own).
const char* UnstorableReason(const std::string& key, const std::string& value) {
    if (key.find(kDelimiter) != std::string::npos) return "a key holding the delimiter";
    if (key.find('\n') != std::string::npos) return "a key holding a line break";
    if (key.find(kSentry) != std::string::npos || value.find(kSentry) != std::string::npos)
        return "the end marker";
    const size_t first = value.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return nullptr;
    const std::string text = value.substr(first, value.find_last_not_of(kWhiteSpace) + 1 - first);
    for (size_t start = text.find('\n'); start != std::string::npos;) {
        const size_t end = text.find('\n', start + 1);
        const std::string line = text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
        if (line.find_first_not_of(kWhiteSpace) == std::string::npos) return "a blank value line";
        if (line.find(kDelimiter) != std::string::npos) return "a value line holding the delimiter";
        start = end;
    }
    return nullptr;
}

}  // namespace

std::string GetOption(const char* file, const char* key) {
    if (!file || !key) return std::string();
    try {
        ConfigFile cfg(file, false, kDelimiter, kComment, kSentry);
        return cfg.read<std::string>(key);
    } catch (const ConfigFile::file_not_found& e) {
        ZEL_LOG(0, "Failed to open jobscript file: %s\n", e.filename.c_str());
    } catch (const ConfigFile::key_not_found& e) {
        ZEL_LOG(0, "Could not find the parameter: %s\n", e.key.c_str());
    }
    return std::string();
}

int read_config_file(const char* path, ContentDef& map) {
    if (!path) {
        ZEL_LOG(0, "%s: load config file(%s) exception.\n", __func__, "(null)");
        return -1;
    }
    try {
        ConfigFile cfg(path, false, kDelimiter, kComment, kSentry);
        map = cfg.contents();
        return 0;
    } catch (const ConfigFile::file_not_found&) {
        ZEL_LOG(0, "%s: load config file(%s) exception.\n", __func__, path);
        return -1;
    }
}

int write_config_file(const char* path, const ContentDef& map) {
    if (!path || !*path) return -1;
    if (map.empty()) return 0;
    for (const auto& [key, value] : map) {
        if (const char* reason = UnstorableReason(key, value)) {
            ZEL_LOG(0, "%s: cannot write %s to %s (key %s); the file is left as it was.\n", __func__,
                    reason, path, key.c_str());
            return -1;
        }
    }

    ConfigFile cfg;
    cfg.contents() = map;
    std::ostringstream text;
    text << cfg;
    const std::string out = text.str();

    trov::UniqueFile file(fopen(path, "w"));
    if (!file) {
        ZEL_LOG(0, "%s: Failed to open %s for writing: %s\n", __func__, path, strerror(errno));
        return -1;
    }
    if (fwrite(out.data(), 1, out.size(), file.get()) != out.size() || fflush(file.get()) != 0) {
        ZEL_LOG(0, "%s: Failed to write %s: %s\n", __func__, path, strerror(errno));
        return -1;
    }
    if (fclose(file.release()) != 0) {
        ZEL_LOG(0, "%s: Failed to close %s: %s\n", __func__, path, strerror(errno));
        return -1;
    }
    return 0;
}
