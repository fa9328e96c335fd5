// The command line of the backup and restore programs into a parameter
// record.

#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <climits>
#include <string>

#include "param_internal.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zelparam.h"
#include "zeltext.h"

namespace {

using zelparam::AddError;
using zelparam::CopyField;

const struct option long_options[] = {
    {"sessionlocation", 1, nullptr, 'a'},
    {"sessionlocationusername", 1, nullptr, 'b'},
    {"sessionlocationpasswd", 1, nullptr, 'c'},
    {"recoverypoint", 1, nullptr, 'e'},
    {"excludevolumes", 1, nullptr, 'f'},
    {"includevolumes", 1, nullptr, 'g'},
    {"encryptalgo", 1, nullptr, 'A'},
    {"encryptpasswd", 1, nullptr, 'B'},
    {"compression", 1, nullptr, 'C'},
    {"wakeonlan", 1, nullptr, 'D'},
    {"prejobscripts", 1, nullptr, 'E'},
    {"postjobscripts", 1, nullptr, 'F'},
    {"presnapshotscripts", 1, nullptr, 'G'},
    {"postsnapshotscripts", 1, nullptr, 'H'},
    {"targethost", 1, nullptr, 'K'},
    {"targetuser", 1, nullptr, 'L'},
    {"targetpasswd", 1, nullptr, 'M'},
    {"targetport", 1, nullptr, 'N'},
    {"logfile", 1, nullptr, 'o'},
    {"loglevel", 1, nullptr, 'p'},
    {"remote", 0, nullptr, 'q'},
    {"reboot", 0, nullptr, 'r'},
    {"verbose", 0, nullptr, 'V'},
    {"version", 0, nullptr, 'v'},
    {"jobscript", 1, nullptr, 's'},
    {"checkjobscript", 1, nullptr, 'S'},
    {"hostname", 1, nullptr, 't'},
    {"network", 1, nullptr, 'T'},
    {"help", 0, nullptr, 'h'},
    {"uuid", 1, nullptr, 'u'},
    {"jobname", 1, nullptr, 'w'},
    {"targettype", 1, nullptr, 'x'},
    {"jobtype", 1, nullptr, 'y'},
    {"jobID", 1, nullptr, '{'},
    {"serverprejobscripts", 1, nullptr, '|'},
    {"serverpostjobscripts", 1, nullptr, '}'},
    {"lang", 1, nullptr, '~'},
    {"recoverysetcount", 1, nullptr, 127},
    {"recoverysetstartflag", 1, nullptr, 128},
    {"existfullschedulejob", 1, nullptr, 129},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof long_options / sizeof long_options[0] == 41);

const char kNoValue[] = "The option has no value.";
const char kInvalidValue[] = "The option has invalid value:[%s].";

// How one run of the scanner ends.
enum class Scan { kDone, kStop };

class CmdlineParser {
public:
    CmdlineParser(pst_param param, int argc, char** argv) : p_(param), argc_(argc), argv_(argv) {}

    // Applies every option; kStop when --help or --version ended the parse.
    Scan ScanOptions();
    int Finish(INT64 jobid, PARAMETER_PARSE_FLAG flag);

private:
    Scan Apply(int code, const char* name, const char* value);
    // Copies a text option into its field and sets its flag; an empty value
    // is reported but stored all the same.
    template <size_t N>
    void Text(const char* name, const char* value, char (&field)[N], int* enable) {
        if (!*value) AddError(name, "%s", kNoValue);
        CopyField(field, value);
        if (enable) *enable = 1;
    }
    // Decrypts a password option into its field (zeroed when that fails).
    void Password(const char* name, const char* value, char* field, int size, int* enable, const char* what);
    // A decimal option: the number of an all-digit text within [min, max],
    // else the invalid-value entry. *number receives the value either way.
    bool Number(const char* name, const char* value, INT64 min, INT64 max, INT64* number);
    // An all-digit number whose low 8 bits, read as signed, are 0 or more.
    bool Byte(const char* name, const char* value, signed char* byte);
    void AddLeftOverWords();
    void LogSetUp(INT64 jobid);

    pst_param p_;
    int argc_;
    char** argv_;
};

bool CmdlineParser::Number(const char* name, const char* value, INT64 min, INT64 max, INT64* number) {
    INT64 v = 0;
    bool ok = zelparam::ReadDigits(value, LLONG_MAX, &v);
    if (!ok) v = zelparam::ReadNumber(value);
    *number = v;
    if (!ok || v < min || v > max) {
        AddError(name, kInvalidValue, value);
        return false;
    }
    return true;
}

bool CmdlineParser::Byte(const char* name, const char* value, signed char* byte) {
    INT64 v = 0;
    bool ok = zelparam::ReadDigits(value, INT_MAX, &v);
    if (!ok) v = zelparam::ReadNumber(value);
    *byte = static_cast<signed char>(v & 0xff);
    if (!ok || *byte < 0) {
        AddError(name, kInvalidValue, value);
        return false;
    }
    return true;
}

void CmdlineParser::Password(const char* name, const char* value, char* field, int size, int* enable,
                             const char* what) {
    if (zelparam::DecryptInto(value, field, size) < 0) {
        ZEL_LOG(0, "%s: Failed to decrypt %s.\n", "parse_cmdline_param", what);
        AddError(name, "%s", zelparam::kUndecryptableMessage);
    }
    *enable = 1;
}

Scan CmdlineParser::Apply(int code, const char* name, const char* value) {
    st_session& s = p_->session;
    st_config& c = p_->config;
    st_node& t = p_->target;
    INT64 n = 0;
    signed char byte = 0;
    switch (code) {
        case 'a':
            Text(name, value, s.session_location, &s.session_location_enable);
            s.session_location_is_remote_flag = strchr(value, ':') || strncmp(value, "//", 2) == 0;
            break;
        case 'b': Text(name, value, s.session_location_username, &s.session_location_username_enable); break;
        case 'c':
            if (!*value) {
                AddError(name, "%s", kNoValue);
            } else {
                Password(name, value, s.session_location_passwd, sizeof s.session_location_passwd,
                         &s.session_location_passwd_enable, "session location password");
            }
            break;
        case 'e': Text(name, value, s.recovery_point, &s.recovery_point_enable); break;
        case 'f': Text(name, value, s.exclude_volumes, &s.exclude_volumes_enable); break;
        case 'g': Text(name, value, s.include_volumes, &s.include_volumes_enable); break;
        case 'A': Text(name, value, s.encrypt_algo, &s.encrypt_algo_enable); break;
        case 'B':
            if (!*value) {
                AddError(name, "%s", kNoValue);
            } else {
                Password(name, value, s.encrypt_passwd, sizeof s.encrypt_passwd, &s.encrypt_passwd_enable,
                         "encryption password");
            }
            break;
        case 'C':
            Number(name, value, 0, 2, &n);
            s.compress_level = static_cast<int>(n);
            s.compress_enable = 1;
            break;
        case 'D':
            Number(name, value, 0, INT_MAX, &n);
            t.wol_enable = static_cast<int>(n);
            break;
        case 'E': Text(name, value, s.pre_job_scripts, &s.pre_job_scripts_enable); break;
        case 'F': Text(name, value, s.post_job_scripts, &s.post_job_scripts_enable); break;
        case 'G': Text(name, value, s.pre_snapshot_scripts, &s.pre_snapshot_scripts_enable); break;
        case 'H': Text(name, value, s.post_snapshot_scripts, &s.post_snapshot_scripts_enable); break;
        case 'K':
            Text(name, value, t.hostname, &t.host_enable);
            c.remote_enable = 1;
            break;
        case 'L':
            Text(name, value, t.username, &t.user_enable);
            c.remote_enable = 1;
            break;
        case 'M':
            if (*value) {
                Password(name, value, t.passwd, sizeof t.passwd, &t.passwd_enable, "target password");
                c.remote_enable = 1;
            }
            break;
        case 'N':
            t.port = static_cast<unsigned>(zelparam::ReadNumber(value));
            t.port_enable = 1;
            c.remote_enable = 1;
            break;
        case 'o': Text(name, value, c.log_file, &c.log_file_enable); break;
        case 'p':
            Number(name, value, 0, 6, &n);
            c.log_level = static_cast<int>(n);
            c.log_level_enable = 1;
            break;
        case 'q': c.remote_enable = 1; break;
        case 'r': c.rescue_reboot_enable = 1; break;
        case 'V': c.verbose_enable = 1; break;
        case 'v':
            printf("Version info isn't available now.\n");
            fflush(stdout);
            return Scan::kStop;
        case 's': Text(name, value, c.jobscript_file, &c.jobscript_enable); break;
        case 'S': Text(name, value, c.jobscript_file, &c.checkjobscript_enable); break;
        case 't':
            CopyField(s.hostname, value);
            s.hostname_enable = 1;
            break;
        case 'T':
            CopyField(s.network, value);
            s.network_enable = 1;
            break;
        case 'h':
            c.help_enable = 1;
            display_cmdline_usage(p_->program_name, 0);
            return Scan::kStop;
        case 'u':
            CopyField(s.uuid, value);
            s.uuid_enable = 1;
            break;
        case 'w':
            CopyField(s.jobname, value);
            s.jobname_enable = 1;
            break;
        case 'x':
            if (strcasecmp(value, "ip") == 0) {
                t.mac_enable = 0;
            } else if (strcasecmp(value, "mac") == 0) {
                t.mac_enable = 1;
            } else {
                AddError("targettype", "Target type option [%s] must be specified as \"mac\" or \"ip\" and [%s] is invalid",
                         "targettype", value);
            }
            break;
        case 'y':
            Byte(name, value, &byte);
            c.jobType = byte;
            break;
        case '{':
            Number(name, value, 0, LLONG_MAX, &n);
            s.jobid = n;
            break;
        case '|': Text(name, value, s.svr_pre_job_scripts, &s.svr_pre_job_scripts_enable); break;
        case '}': Text(name, value, s.svr_post_job_scripts, &s.svr_post_job_scripts_enable); break;
        case '~': Text(name, value, c.lang, nullptr); break;
        case 127:
            Number(name, value, 1, INT_MAX, &n);
            p_->backup_config.recovery_set_count = static_cast<int>(n);
            break;
        case 128:
            Byte(name, value, &byte);
            p_->backup_config.recovery_set_startflag = byte;
            break;
        case 129:
            Byte(name, value, &byte);
            p_->backup_config.exist_fullschedule_job = byte;
            break;
    }
    return Scan::kDone;
}

Scan CmdlineParser::ScanOptions() {
    for (;;) {
        int index = -1;
        int code = getopt_long_only(argc_, argv_, "", long_options, &index);
        if (code == -1) return Scan::kDone;
        if (code == '?' || index < 0) {
            AddError("miscs", "Unrecognized option:%s.", argv_[optind - 1]);
            continue;
        }
        const struct option& row = long_options[index];
        if (Apply(row.val, row.name, optarg ? optarg : "") == Scan::kStop) return Scan::kStop;
    }
}

void CmdlineParser::AddLeftOverWords() {
    for (int i = optind; i < argc_; ++i) AddError("miscs", "Unrecognized option:%s.", argv_[i]);
}

void CmdlineParser::LogSetUp(INT64 jobid) {
    const st_config& c = p_->config;
    if (jobid != 0) {
        ZELInitLogger(zelparam::JobLogName(jobid, p_->program_name, p_->program_name).c_str(), c.log_level);
    } else if (!c.jobscript_enable) {
        ZELInitLogger(c.log_file, c.log_level);
    }
}

void UsageHint(const char* program) { display_cmdline_usage(program, 1); }

// A readable, non-empty regular file on the local file system.
bool IsUsableScript(const char* path) {
    return CheckFileProperty(path, FILE_REGULAR | FILE_READABLE | FILE_NON_EMPTY, 0) == 1;
}

int CmdlineParser::Finish(INT64 jobid, PARAMETER_PARSE_FLAG flag) {
    st_config& c = p_->config;
    st_node& t = p_->target;
    const char* program = p_->program_name;

    if (t.mac_enable == 0 && t.host_enable) zelparam::SplitHostPort(t.hostname, &t.port, &t.port_enable);
    LogSetUp(jobid);
    display_cmdline_param(p_);
    AddLeftOverWords();

    if ((c.jobscript_enable || c.checkjobscript_enable) && argc_ != 3) {
        display_plus_log_error("You can't specify other parameters if one of below parameters specified:\n");
        display_plus_log_error("        --jobscript          <jobscript_filename>\n");
        display_plus_log_error("        --checkjobscript     <jobscript_filename>\n");
        UsageHint(program);
        return -1;
    }
    if (p_->session.session_location_enable + c.jobscript_enable + c.checkjobscript_enable != 1) {
        display_plus_log_error("1. Please specify 'one' and 'only one' of below parameters from command line:\n");
        display_plus_log_error("        --sessionlocation    <session_location>\n");
        display_plus_log_error("        --jobscript          <jobscript_filename>\n");
        display_plus_log_error("        --checkjobscript     <jobscript_filename>\n");
        display_plus_log_error("2. Please make sure 'sessionlocation' is correctly defined in jobscript specified by:\n");
        display_plus_log_error("        --jobscript          <jobscript_filename>\n");
        display_plus_log_error("        --checkjobscript     <jobscript_filename>\n");
        UsageHint(program);
        return -1;
    }
    if ((c.jobscript_enable || c.checkjobscript_enable) && !IsUsableScript(c.jobscript_file)) {
        display_plus_log_error("The specified jobscript [%s] isn't a valid regular file. Readable? Non-empty?\n",
                               c.jobscript_file);
        UsageHint(program);
        return -1;
    }
    if (further_validate_cmdline_param(p_, flag) != 0) {
        check_parse_param_results(p_, flag);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int parse_cmdline_param(pst_param pparam, int argc, char** argv, INT64 jobid,
                                   PARAMETER_PARSE_FLAG flag) {
    if (!pparam) {
        ZEL_LOG(0, "Input parameter to parse is null.\n");
        return -1;
    }
    memset(pparam, 0, sizeof *pparam);
    optind = 0;
    opterr = 0;
    errorMessageMap.clear();
    pparam->config.log_level = -1;

    const char* self = argc > 0 && argv && argv[0] ? argv[0] : "";
    const char* slash = strrchr(self, '/');
    CopyField(pparam->program_name, slash ? slash + 1 : self);

    if (argc < 2 || !argv) {
        display_cmdline_usage(pparam->program_name, 0);
        return -1;
    }
    CmdlineParser parser(pparam, argc, argv);
    if (parser.ScanOptions() == Scan::kStop) return -1;
    return parser.Finish(jobid, flag);
}
