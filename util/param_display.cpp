// The usage text of the backup and restore programs, the dump of a
// parameter record into the debug log, and the option string of a record.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "param_internal.h"
#include "zelencrypt.h"
#include "zellog.h"
#include "zelparam.h"

namespace {

constexpr size_t kOptionStringSize = 4096;
const char kMask[] = "******";

struct UsageLine {
    const char* text;
    bool backup;
    bool restore;
};

const UsageLine kUsageLines[] = {
    {"[--sessionlocationusername session location access username]", true, true},
    {"[--sessionlocationpasswd   session location access password]", true, true},
    {"[--recoverypoint           recovery point] # relative to session location", false, true},
    {"[--includevolumes          volumes] # included into backup", true, false},
    {"[--excludevolumes          volumes] # excluded from backup", true, false},
    {"[--includevolumes          volumes] # included into restoration", false, true},
    {"[--excludevolumes          volumes] # excluded from restoration", false, true},
    {"[--encryptalgo             algo]    # AES128/AES192/AES256", true, false},
    {"[--encryptpasswd           password] ", true, true},
    {"[--compression             level]   # 0/1/2", true, false},
    {"[--hostname                hostname]   # Set new Server hostname", false, true},
    {"[--network                 networkcfg] # Configure the network", false, true},
    {"[--targethost      target hostname]", true, true},
    {"[--targetuser      target username]", true, true},
    {"[--targetpasswd    target password]", true, true},
    {"[--logfile   log file path and name]", true, true},
    {"[--loglevel  log record level]  #0/1/2/3/4/5/6", true, true},
    {"[--reboot  ] # reboot the machine after restoration", false, true},
    {"[--verbose ] # display verbose information", true, true},
    {"[--version ] # display version and exit", true, true},
    {"[--help] ", true, true},
};

// A text as one single-quoted shell word: each ' becomes '\''.
std::string ShellQuote(const char* value) {
    std::string out = "'";
    for (const char* p = value; *p; ++p) {
        if (*p == '\'') {
            out += "'\\''";
        } else {
            out += *p;
        }
    }
    return out + "'";
}

// The encrypted form of a plain password as the parsers take it back, or
// the mask when it cannot be encrypted.
std::string EncryptedWord(const char* plain) {
    std::vector<char> text(kOptionStringSize);
    int length = static_cast<int>(text.size());
    if (EncryptString(plain, static_cast<int>(strlen(plain)), text.data(), &length) != 0) {
        ZEL_LOG(0, "%s: failed to encrypt a password; it is shown masked.\n", "wrapup_option_param");
        return kMask;
    }
    return ShellQuote(text.data());
}

class OptionString {
public:
    explicit OptionString(char* buffer) : buffer_(buffer) {}

    // Appends the piece when it fits whole with the terminator.
    void Append(const std::string& piece) {
        size_t used = strnlen(buffer_, kOptionStringSize - 1);
        if (used + piece.size() >= kOptionStringSize) {
            ZEL_LOG(0, "%s: the option string has no room for %.40s...; left out.\n", "wrapup_option_param",
                    piece.c_str());
            return;
        }
        memcpy(buffer_ + used, piece.c_str(), piece.size() + 1);
    }

private:
    char* buffer_;
};

}  // namespace

extern "C" {

void display_cmdline_usage(const char* program_name, int status) {
    const char* name = program_name ? program_name : "";
    if (status != 0) {
        fprintf(stderr, "Try '%s --help' for more information.\n", name);
        return;
    }
    const bool backup = zelparam::IsBackupProgram(name);
    printf("Usage: %s --jobscript jobscript\n", name);
    printf("       %s --checkjobscript jobscript\n", name);
    printf("       %s --sessionlocation SESSIONLOCATION [options]:\n", name);
    const char* indent = backup ? "                " : "                 ";
    for (const UsageLine& line : kUsageLines) {
        if (backup ? line.backup : line.restore) printf("%s%s\n", indent, line.text);
    }
    fflush(stdout);
}

void display_cmdline_param(pst_param p) {
    if (!p) return;
    const bool backup = zelparam::IsBackupProgram(p->program_name);
    const st_session& s = p->session;
    const st_config& c = p->config;
    using zelparam::Format;
    std::string text = "\n";
    auto add = [&text](const std::string& line) { text += line; };
    add(Format("program name:[%s]\n", p->program_name));
    add("parameters info:\n");
    add(Format("\t session location:[%s], Flag:[%d]\n", s.session_location, s.session_location_enable));
    add(Format("\t session location username:[%s], Flag:[%d]\n", s.session_location_username,
               s.session_location_username_enable));
    add(Format("\t session location password:[******], Flag:[%d]\n", s.session_location_passwd_enable));
    if (!backup) add(Format("\t recovery point:[%s], Flag:[%d]\n", s.recovery_point, s.recovery_point_enable));
    text += "\t include volumes:[" + std::string(s.include_volumes) + "], Flag:[" +
            std::to_string(s.include_volumes_enable) + "]\n";
    text += "\t exclude volumes:[" + std::string(s.exclude_volumes) + "], Flag:[" +
            std::to_string(s.exclude_volumes_enable) + "]\n";
    if (backup) add(Format("\t encrypt algo   :[%s], Flag:[%d]\n", s.encrypt_algo, s.encrypt_algo_enable));
    add(Format("\t encrypt passwd :[******], Flag:[%d]\n", s.encrypt_passwd_enable));
    if (backup) add(Format("\t compress level :[%d], Flag:[%d]\n", s.compress_level, s.compress_enable));
    add(Format("\t hostname:[%s], flag:[%d]\n", p->target.hostname, p->target.host_enable));
    add(Format("\t username:[%s], flag:[%d]\n", p->target.username, p->target.user_enable));
    add(Format("\t passwd:[******], flag:[%d]\n", p->target.passwd_enable));
    add(Format("\t log file:[%s], Flag:[%d]\n", c.log_file, c.log_file_enable));
    add(Format("\t log level:[%d], Flag:[%d]\n", c.log_level, c.log_level_enable));
    add(Format("\t remote flag:[%d]\n", c.remote_enable));
    if (!backup) add(Format("\t mac_enable flag:[%d]\n", p->target.mac_enable));
    if (!backup) add(Format("\t reboot flag:[%d]\n", c.rescue_reboot_enable));
    add(Format("\t verbose flag:[%d]\n", c.verbose_enable));
    ZEL_LOG(5, "%s", text.c_str());
}

void wrapup_option_param(pst_param p, char* option_cmd_str, const int display_option) {
    if (!p || !option_cmd_str) return;
    const st_session& s = p->session;
    const st_config& c = p->config;
    OptionString out(option_cmd_str);
    auto password = [display_option](const char* plain) {
        return display_option ? std::string(kMask) : EncryptedWord(plain);
    };

    if (s.session_location_enable) out.Append(" --sessionlocation " + ShellQuote(s.session_location) + " ");
    if (s.session_location_username_enable)
        out.Append(" --sessionlocationusername " + ShellQuote(s.session_location_username));
    if (s.session_location_passwd_enable)
        out.Append(" --sessionlocationpasswd " + password(s.session_location_passwd));
    if (s.include_volumes_enable) out.Append(" --includevolumes " + ShellQuote(s.include_volumes) + " ");
    if (s.exclude_volumes_enable) out.Append(" --excludevolumes " + ShellQuote(s.exclude_volumes));
    if (s.compress_enable) out.Append(" --compression " + std::to_string(s.compress_level) + " ");
    if (s.encrypt_algo_enable) out.Append(" --encryptalgo " + ShellQuote(s.encrypt_algo));
    if (s.encrypt_passwd_enable) out.Append(" --encryptpasswd " + password(s.encrypt_passwd));
    if (c.log_file_enable) out.Append(" --logfile " + ShellQuote(c.log_file));
    if (c.log_level_enable) out.Append(" --loglevel " + std::to_string(c.log_level));
    if (c.rescue_reboot_enable) out.Append(" --reboot");
    if (c.verbose_enable) out.Append(" --verbose");
    if (s.hostname_enable) out.Append(" --hostname " + ShellQuote(s.hostname));
    if (s.network_enable) out.Append(" --network " + ShellQuote(s.network));
}

}  // extern "C"
