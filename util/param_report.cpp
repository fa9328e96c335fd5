// Checks of option combinations and the one numbered report of every
// parameter error collected in the error map.

#include <string.h>
#include <strings.h>

#include <iterator>
#include <string>

#include "param_internal.h"
#include "zellog.h"
#include "zelparam.h"
#include "zeltext.h"

namespace {

constexpr size_t kMaxEncryptPasswordLength = 24;
const char* const kEncryptAlgos[] = {"AES128", "AES192", "AES256"};
const char kRule[] =
    "=====================================================================\n";

bool IsKnownAlgo(const char* algo) {
    for (const char* name : kEncryptAlgos) {
        if (strcasecmp(algo, name) == 0) return true;
    }
    return false;
}

void PrintValidLine(PARAMETER_PARSE_FLAG flag) {
    if (flag == PARAMETER_FROM_SCRIPT_CHECK) {
        display_plus_log_error("%sThe job script options are valid.%s\n", COLOR_GREEN, COLOR_NORMAL);
    }
}

// One numbered group per distinct key, in key order.
void PrintEntries() {
    int number = 0;
    for (auto it = errorMessageMap.begin(); it != errorMessageMap.end();) {
        auto range = errorMessageMap.equal_range(it->first);
        ++number;
        if (std::next(range.first) == range.second) {
            display_plus_log_error("%s%4d. %s[%-10s]: %s%s\n", COLOR_YELLOW, number, COLOR_RED,
                                   it->first.c_str(), it->second.c_str(), COLOR_NORMAL);
        } else {
            display_plus_log_error("%s%4d. %s[%s]: %s\n", COLOR_YELLOW, number, COLOR_RED,
                                   it->first.c_str(), COLOR_NORMAL);
            int sub = 0;
            for (auto e = range.first; e != range.second; ++e) {
                display_plus_log_error("\t%s%d). %s%s%s\n", COLOR_YELLOW, ++sub, COLOR_RED,
                                       e->second.c_str(), COLOR_NORMAL);
            }
        }
        it = range.second;
    }
}

}  // namespace

extern "C" {

int further_validate_cmdline_param(pst_param pparam, PARAMETER_PARSE_FLAG flag) {
    if (!pparam) {
        ZEL_LOG(0, "Input parameter to parse is null.\n");
        return -1;
    }
    const st_session& s = pparam->session;
    const bool backup = zelparam::IsBackupProgram(pparam->program_name);
    const char* program = pparam->program_name;
    using zelparam::AddError;

    if (backup && s.encrypt_algo_enable && !s.encrypt_passwd_enable) {
        AddError("encryptpasswd", "This option [%s] should be specified for encrypt algorithm:[%s].",
                 "encryptpasswd", s.encrypt_algo);
    }
    if (s.encrypt_algo_enable && !IsKnownAlgo(s.encrypt_algo)) {
        AddError("encryptalgo", "This option [%s] has invalid value:[%s].", "encryptalgo", s.encrypt_algo);
    }
    if (s.encrypt_passwd_enable && strlen(s.encrypt_passwd) > kMaxEncryptPasswordLength) {
        AddError("encryptpasswd", "This option [%s] is longer than max password length:[%d].",
                 "encryptpasswd", (int)kMaxEncryptPasswordLength);
    }
    if (s.include_volumes_enable && s.exclude_volumes_enable) {
        AddError("miscs", "The options [%s] and [%s] can't exist together.", "includevolumes",
                 "excludevolumes");
    }
    if (backup && s.recovery_point_enable) {
        AddError("recoverypoint", "The option [%s] is invalid for [%s].", "recoverypoint", program);
    }
    if (backup && pparam->config.rescue_reboot_enable) {
        AddError("reboot", "The option [%s] is invalid for [%s].", "reboot", program);
    }
    if (backup && s.hostname_enable) {
        AddError("hostname", "The option [%s] is invalid for [%s].", "hostname", program);
    }
    if (backup && s.network_enable) {
        AddError("network", "The option [%s] is invalid for [%s].", "network", program);
    }
    if (s.network_enable) ValidateNetworkOption(s.network, "network");

    if (!errorMessageMap.empty()) return -1;
    PrintValidLine(flag);
    return 0;
}

int check_parse_param_results(pst_param pparam, PARAMETER_PARSE_FLAG flag) {
    if (errorMessageMap.empty()) {
        PrintValidLine(flag);
        return 0;
    }
    const char* program = pparam ? pparam->program_name : "";
    display_plus_log_error("%s", kRule);
    if (flag != PARAMETER_FROM_CMD) {
        display_plus_log_error("The job script exists some invalid options:\n");
    } else {
        display_plus_log_error("The command line exists some invalid options:\n");
    }
    PrintEntries();
    if (flag != PARAMETER_FROM_CMD) {
        display_plus_log_error(
            "Please correct the job script basing on the jobscript template and run %s --%s to check it.\n",
            program, "checkjobscript");
    } else {
        display_cmdline_usage(program, 1);
    }
    display_plus_log_error("%s", kRule);
    return 1;
}

}  // extern "C"
