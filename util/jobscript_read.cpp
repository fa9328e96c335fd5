// The job-script reader: every key of a job script offered to the key
// handlers, then the post-processing and validation of the record.

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <exception>
#include <map>
#include <string>

#include "ConfigFile.h"
#include "param_internal.h"
#include "zellog.h"
#include "zelparam.h"

namespace {

constexpr size_t kMaxItemLength = 1014;
constexpr int kNotMine = -2;

// Offers one key to the handlers in their fixed order until one takes it.
int Dispatch(const char* key, const char* value, pst_param p) {
    int rc = ParseJobscriptForSession(key, value, &p->session);
    if (rc == kNotMine) rc = ParseJobscriptForNode(key, value, TARGET, &p->target, &p->config);
    if (rc == kNotMine) rc = ParseJobscriptForNode(key, value, SOURCE, &p->source, &p->config);
    if (rc == kNotMine) rc = ParseJobscriptForNode(key, value, SERVER, &p->server, &p->config);
    if (rc == kNotMine) rc = ParseJobscriptForFakeSession(key, value, SMBD, &p->fsession, &p->config);
    if (rc == kNotMine) rc = ParseJobscriptForConfig(key, value, &p->config);
    if (rc == kNotMine) rc = ParseJobscriptForBackupConfig(key, value, &p->backup_config);
    if (rc == kNotMine) rc = ParseJobscriptForRestoreConfig(key, value, &p->restore_config);
    if (rc == kNotMine) rc = ParseJobscriptForVM(key, value, &p->vm);
    if (rc == kNotMine) rc = ParseJobscriptForRMAN(key, value, &p->rman);
    if (rc == kNotMine) rc = ParseJobscriptForRps(key, value, &p->zel);
    if (rc == kNotMine) rc = ParseJobscriptForRaraMountrp(key, value, &p->rara_backup_info);
    return rc;
}

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Ends a read before the post-processing: the error report, then -1.
int Abandon(pst_param param, PARAMETER_PARSE_FLAG flag) {
    check_parse_param_results(param, flag);
    return -1;
}

}  // namespace

extern "C" int ParseJobscriptEx(const char* path, INT64 jobid, PARAMETER_PARSE_FLAG flag, pst_param param) {
    if (!path || !param) {
        ZEL_LOG(0, "%s: invalid parameter!\n", __func__);
        return -1;
    }
    param->config.log_level = -1;

    ContentDef contents;
    try {
        ConfigFile script(path, false, "=", "#", "EndConfigFile");
        contents = script.contents();
    } catch (const ConfigFile::file_not_found&) {
        PARAM_REFUSE("jobscript", "The job script [%s] can't be read.", path);
        return Abandon(param, flag);
    } catch (const std::exception& e) {
        PARAM_REFUSE("jobscript", "The job script [%s] can't be read: %s.", path, e.what());
        return Abandon(param, flag);
    }

    int status = 0;
    // The keys taken so far, by their lower-case form: a key written again in
    // other letters is a second key of the file but the same option.
    std::map<std::string, std::string> taken;
    for (const auto& [key, value] : contents) {
        if (key.size() > kMaxItemLength) {
            PARAM_REFUSE("miscs", "Item(%s) is too long!", key.c_str());
            return Abandon(param, flag);
        }
        if (value.size() > kMaxItemLength) {
            PARAM_REFUSE(key.c_str(), "Item(%s)'s value is too long!", key.c_str());
            return Abandon(param, flag);
        }
        int rc = Dispatch(key.c_str(), value.c_str(), param);
        if (rc == -1) status = -1;
        if (rc == kNotMine && strcasecmp(key.c_str(), "smbd_share_name") != 0) continue;

        auto [first, added] = taken.emplace(Lower(key), key);
        if (!added) {
            PARAM_REFUSE(key.c_str(), "The option is given twice, also as [%s] (keys are matched without regard to case).",
                         first->second.c_str());
            status = -1;
        }
    }
    return status + PostProcessParameters(jobid, flag, param);
}
