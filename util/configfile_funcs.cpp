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
