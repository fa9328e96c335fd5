// Job-script writer (one key added or replaced) and the work-directory lookup.

#include <string.h>
#include <strings.h>

#include <sstream>
#include <string>

#include "ConfigFile.h"
#include "trovcpp/replace_file.h"
#include "zeljobscript.h"
#include "zellog.h"

namespace {

const char kDelimiter[] = "=";
const char kComment[] = "#";
const char kSentry[] = "EndConfigFile";

// A key or value that the reader would not give back as it was written:
// a line break starts a new line (and could smuggle in another key), the end
// marker would cut the script short there, a delimiter in a key moves the
// split.
const char* UnstorableReason(const std::string& key, const std::string& value) {
    if (key.find_first_not_of(" \t\v\f") == std::string::npos) return "an empty key";
    if (key.find(kDelimiter) != std::string::npos) return "a key holding the delimiter";
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return "a line break";
    if (key.find(kSentry) != std::string::npos || value.find(kSentry) != std::string::npos)
        return "the end marker";
    return nullptr;
}

// The job-script reader takes keys without regard to case and refuses a
// script that names one key in two spellings, so the new pair replaces every
// other spelling of its key (and their repeats) instead of standing beside
// them.
template <typename Map>
void EraseOtherSpellings(Map& map, const std::string& key) {
    for (auto it = map.begin(); it != map.end();) {
        if (it->first != key && strcasecmp(it->first.c_str(), key.c_str()) == 0) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

extern "C" {

int add_item2jobsrcipt(const char* key, const char* value, const char* path) {
    if (!key || !value || !path) {
        ZEL_LOG(0, "%s: invalid parameter!\n", __func__);
        return -1;
    }
    if (const char* reason = UnstorableReason(key, value)) {
        ZEL_LOG(0, "%s: cannot store %s in a job script (key %s).\n", __func__, reason, key);
        return -1;
    }
    std::ostringstream text;
    try {
        ConfigFile script(path, false, kDelimiter, kComment, kSentry);
        std::string trimmedKey = key;
        script.trim(trimmedKey);
        EraseOtherSpellings(script.contents(), trimmedKey);
        EraseOtherSpellings(script.duplicates(), trimmedKey);
        script.add(key, value);
        text << script;
    } catch (const ConfigFile::file_not_found&) {
        ZEL_LOG(0, "%s: replace_item2jobsrcipt(%s, %s, %s) failed.\n", __func__, key, value, path);
        return -1;
    }
    if (trov::ReplaceFileContents(path, text.str()) != 0) {
        ZEL_LOG(0, "%s: Failed to rewrite %s; it is left as it was.\n", __func__, path);
        return -1;
    }
    return 0;
}

const char* GetWorkDirFromJobscript(const char* path) {
    static std::string workDir;
    if (!path) {
        ZEL_LOG(0, "%s: load config file(%s) exception.\n", __func__, "(null)");
        return nullptr;
    }
    try {
        ConfigFile script(path, false, kDelimiter, kComment, kSentry);
        workDir = script.read<std::string>("taregetworkdir", std::string());
    } catch (const ConfigFile::file_not_found&) {
        ZEL_LOG(0, "%s: load config file(%s) exception.\n", __func__, path);
        return nullptr;
    }
    return workDir.empty() ? nullptr : workDir.c_str();
}

}  // extern "C"
