// The process-wide job-script parser with its four-row keyword table.

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "legacy_script.h"
#include "param_internal.h"
#include "zellegacyjobs.h"
#include "zellog.h"

namespace {

// These values must match the third column of the keywords rows they stand for, because
// setParamValue switches on that column; the rows carrying other ids fall to its default branch
// and return -1.
constexpr int kCompressionId = 67;
constexpr int kSessionLocationId = 97;

// checkKeywordsList matches these names as prefixes in row order, so "sessionlocation" in row 0
// also catches "sessionlocationusername" and "sessionlocationpasswd";
// ConvertJobscriptItemsToParams rejects such catches by requiring the whole name.
const PARA_ATTRIBUTES keywords[] = {
    {"sessionlocation", 1, 97},
    {"sessionlocationusername", 1, 98},
    {"sessionlocationpasswd", 1, 99},
    {"compression", 2, 67},
};
constexpr int kKeywordRows = sizeof keywords / sizeof keywords[0];

// The loaded script (pConfig).
std::unique_ptr<ConfigFile> pConfig;

}  // namespace

// pConfig is replaced only when the read succeeds, so a failed read returns -1 and leaves any
// earlier script loaded.
int InitJobscriptParser(const char* filename) {
    std::unique_ptr<ConfigFile> loaded = trov::legacy::ReadScript(filename);
    if (!loaded) return -1;
    pConfig = std::move(loaded);
    return 0;
}

// A successful check also makes this file the loaded script, replacing the one before it.
bool CheckJobscriptExist(const std::string& filename) { return InitJobscriptParser(filename.c_str()) == 0; }

void ExitJobscriptParser() { pConfig.reset(); }

int ListAllParams() {
    if (!pConfig) return -1;
    for (const auto& [key, value] : pConfig->contents()) printf("%s = = %s\n", key.c_str(), value.c_str());
    fflush(stdout);
    return 0;
}

// Returns the first row whose name is a prefix of key, so "compressionlevel" gives row 3; -1 when
// no name is a prefix.
int checkKeywordsList(std::string key) {
    for (int row = 0; row < kKeywordRows; ++row) {
        if (key.compare(0, strlen(keywords[row].name), keywords[row].name) == 0) return row;
    }
    return -1;
}

int setParamValue(int pos, std::string value, pst_param pparam) {
    if (pos < 0 || pos >= kKeywordRows || !pparam) return -1;
    // log_level is reset on every call that passes the checks, even when the id is then rejected.
    pparam->config.log_level = -1;
    switch (keywords[pos].id) {
    case kCompressionId:
        pparam->session.compress_level = zelparam::ReadNumber(value.c_str());
        pparam->session.compress_enable = 1;
        return 0;
    case kSessionLocationId:
        exstrncpy(pparam->session.session_location, value.c_str(), 4097);
        pparam->session.session_location_enable = 1;
        return 0;
    default:
        return -1;
    }
}

int ConvertJobscriptItemsToParams(pst_param pparam) {
    if (!pConfig || !pparam) return -1;
    for (const auto& [key, value] : pConfig->contents()) {
        int row = checkKeywordsList(key);
        // Only the keyword itself: "sessionlocationusername" begins with
        // "sessionlocation" but is no session location.
        if (row >= 0 && key == keywords[row].name) setParamValue(row, value, pparam);
    }
    // The result of each setParamValue is ignored, so this returns 0 whenever a script is loaded
    // and pparam is non-null.
    return 0;
}

void check_musthave_paramters() {}
