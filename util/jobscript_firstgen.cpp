// The first-generation job-script parser: a new parameter record filled key
// by key.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "legacy_script.h"
#include "param_internal.h"
#include "zellegacyjobs.h"
#include "zellog.h"

namespace {

// Each restore file takes one slot of this many bytes in session.restore_files, which
// push_file_to_session grows by one slot per file.
constexpr size_t kRestoreSlot = 4096;
// Used when rpsserviceport is given with an empty value.
constexpr int kDefaultWebServicePort = 8014;

// Copies at most n characters of value into a field of size bytes, always
// terminated.
template <size_t N>
void CopyAtMost(char (&field)[N], const char* value, size_t n) {
    // strnlen reads at most n bytes, so value need not end within n; the length is then capped at
    // N - 1, so a 200-character value into a 128-byte field keeps 127 characters.
    size_t len = strnlen(value, n);
    if (len > N - 1) len = N - 1;
    memcpy(field, value, len);
    field[len] = '\0';
}

// Every numeric key is converted here with zelparam::ReadNumber.
int Number(const char* value) { return zelparam::ReadNumber(value); }

// A password into its field; -1 (logged, field zeroed) when it does not
// decrypt.
template <size_t N>
int Decrypt(char (&field)[N], const char* value, const char* message) {
    // message takes "push_arg_to_param" for its %s, so the log names the public entry point.
    if (zelparam::DecryptInto(value, field, (int)N) >= 0) return 0;
    ZEL_LOG(0, message, "push_arg_to_param");
    return -1;
}

// "host:port" with one colon and a port number becomes host and port; any
// other text (an IPv6 or MAC address) stays the host name.
void SplitTargetHost(st_node& node) {
    // Example: "db01:8080" becomes host "db01" with port 8080 and port_enable 1. "fe80::1" has a
    // second colon and is left whole, as is "db01:0" or a port ReadDigits refuses.
    char* colon = strchr(node.hostname, ':');
    if (!colon || strchr(colon + 1, ':')) return;
    INT64 port = 0;
    if (!zelparam::ReadDigits(colon + 1, 65535, &port) || port == 0) return;
    node.port = (unsigned)port;
    node.port_enable = 1;
    *colon = '\0';
}

// The new copy is made before the old text is freed, so on an allocation failure the field keeps
// its old value; the field must be null or hold memory from malloc.
bool ReplaceHeapText(char** field, const char* value) {
    char* copy = strdup(value);
    if (!copy) return false;
    free(*field);
    *field = copy;
    return true;
}

// One entry of the key table: anyCase picks strcasecmp over strcmp, and apply fills the record and
// returns 0 or a nonzero code that stops parsing.
struct KeyRule {
    const char* key;
    bool anyCase;
    std::function<int(const char* value, st_param& p)> apply;
};

// Marks the run as one with a remote side.
int Remote(st_param& p, int rc = 0) {
    // The flag is set only when rc is 0, so a failed decrypt leaves remote_enable as it was; rc is
    // returned unchanged.
    if (rc == 0) p.config.remote_enable = 1;
    return rc;
}

// The table is built once, on the first call, and reused for every key; push_arg_to_param stops at
// the first matching entry.
const std::vector<KeyRule>& Rules() {
    static const std::vector<KeyRule> rules = {
        {"sessionlocation", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.session_location, v, 4096);
             p.session.session_location_enable = 1;
             // The location counts as remote when it holds a colon or starts with "//":
             // "host:/export" and "//server/share" give 1, "/mnt/backup" gives 0.
             p.session.session_location_is_remote_flag = strchr(v, ':') || strncmp(v, "//", 2) == 0 ? 1 : 0;
             return 0;
         }},
        {"sessionlocationtype", false,
         [](const char* v, st_param& p) { return p.session.session_location_type = Number(v), 0; }},
        {"sessionlocationusername", false,
         [](const char* v, st_param& p) {
             // An empty value changes neither the field nor its enable flag.
             if (!*v) return 0;
             CopyAtMost(p.session.session_location_username, v, 128);
             p.session.session_location_username_enable = 1;
             return 0;
         }},
        {"sessionlocationpasswd", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             // The enable flag is set before decrypting, so it stays 1 even when decryption fails
             // and parsing stops.
             p.session.session_location_passwd_enable = 1;
             return Decrypt(p.session.session_location_passwd, v, "%s: Failed to decrypt session location password.\n");
         }},
        {"sessionformat", true,
         [](const char* v, st_param& p) { return p.session.session_format = (SESSION_FORMAT)Number(v), 0; }},
        {"recoverypoint", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.recovery_point, v, 128);
             return p.session.recovery_point_enable = 1, 0;
         }},
        {"excludevolumes", false,
         [](const char* v, st_param& p) {
             // Volume lists may run to 40960 characters; CopyAtMost still caps them at the field
             // size.
             CopyAtMost(p.session.exclude_volumes, v, 40960);
             return p.session.exclude_volumes_enable = 1, 0;
         }},
        {"includevolumes", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.include_volumes, v, 40960);
             return p.session.include_volumes_enable = 1, 0;
         }},
        {"encryptalgo", false,
         [](const char* v, st_param& p) {
             // The algorithm name is stored as text; it is not checked against any list here.
             CopyAtMost(p.session.encrypt_algo, v, 128);
             return p.session.encrypt_algo_enable = 1, 0;
         }},
        {"encryptpasswd", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             p.session.encrypt_passwd_enable = 1;
             return Decrypt(p.session.encrypt_passwd, v, "%s: Failed to decrypt encrypt password.\n");
         }},
        {"compression", false,
         [](const char* v, st_param& p) {
             // Any number is taken as the level; no range is checked here.
             p.session.compress_level = Number(v);
             return p.session.compress_enable = 1, 0;
         }},
        {"prejobscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.pre_job_scripts, v, 128);
             return p.session.pre_job_scripts_enable = 1, 0;
         }},
        {"postjobscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.post_job_scripts, v, 128);
             return p.session.post_job_scripts_enable = 1, 0;
         }},
        {"presnapshotscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.pre_snapshot_scripts, v, 128);
             return p.session.pre_snapshot_scripts_enable = 1, 0;
         }},
        {"postsnapshotscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.post_snapshot_scripts, v, 128);
             return p.session.post_snapshot_scripts_enable = 1, 0;
         }},
        {"serverprejobscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.svr_pre_job_scripts, v, 128);
             return p.session.svr_pre_job_scripts_enable = 1, 0;
         }},
        {"serverpostjobscripts", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.svr_post_job_scripts, v, 128);
             return p.session.svr_post_job_scripts_enable = 1, 0;
         }},
        {"hostname", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.hostname, v, 128);
             return p.session.hostname_enable = 1, 0;
         }},
        {"network", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.network, v, 4096);
             return p.session.network_enable = 1, 0;
         }},
        {"uuid", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.uuid, v, 128);
             return p.session.uuid_enable = 1, 0;
         }},
        {"jobname", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.jobname, v, 128);
             return p.session.jobname_enable = 1, 0;
         }},
        {"restorefile", false, [](const char* v, st_param& p) { return push_file_to_session(v, &p.session); }},
        {"application", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.share_job_scripts, v, 128);
             return p.session.share_job_scripts_enable = 1, 0;
         }},
        {"shareUser", false, [](const char* v, st_param& p) { return CopyAtMost(p.session.shareUser, v, 128), 0; }},
        {"sharePasswd", false,
         [](const char* v, st_param& p) {
             // An empty password is skipped; the share fields have no enable flags, unlike most
             // session fields.
             return *v ? Decrypt(p.session.sharePasswd, v, "%s: Failed to decrypt share password.\n") : 0;
         }},
        {"lengthOftime", false, [](const char* v, st_param& p) { return p.session.lengthOftime = Number(v), 0; }},
        {"nfsshareoption", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.session.shareOption, v, 128);
             return p.session.shareOption_enable = 1, 0;
         }},
        {"serverhost", false,
         [](const char* v, st_param& p) {
             // Every serverhost, rps and target setting marks the run remote through Remote.
             CopyAtMost(p.server.hostname, v, 128);
             p.server.host_enable = 1;
             return Remote(p);
         }},
        {"serveruser", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             CopyAtMost(p.server.username, v, 128);
             p.server.user_enable = 1;
             return Remote(p);
         }},
        {"serverpasswd", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             p.server.passwd_enable = 1;
             // passwd_enable is already 1 when the decrypt result reaches Remote, so a failed
             // decrypt leaves that flag set but not remote_enable.
             return Remote(p, Decrypt(p.server.passwd, v, "%s: Failed to decrypt server password.\n"));
         }},
        {"serverport", false,
         [](const char* v, st_param& p) {
             // Cast to unsigned with no range check.
             p.server.port = (unsigned)Number(v);
             p.server.port_enable = 1;
             return Remote(p);
         }},
        {"rpsserver", false,
         [](const char* v, st_param& p) {
             // rps settings fill p.zel.server_info, apart from the server group in p.server.
             CopyAtMost(p.zel.server_info.hostname, v, 128);
             p.zel.server_info.host_enable = 1;
             return Remote(p);
         }},
        {"rpsuser", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             // The user name is cut at 32 characters, fewer than the 128 allowed for the server
             // and target users.
             CopyAtMost(p.zel.server_info.username, v, 32);
             p.zel.server_info.user_enable = 1;
             return Remote(p);
         }},
        {"rpspasswd", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             p.zel.server_info.passwd_enable = 1;
             return Remote(p, Decrypt(p.zel.server_info.passwd, v,
                                      "%s: Failed to decrypt recovery point server password.\n"));
         }},
        {"rpsport", false,
         [](const char* v, st_param& p) {
             p.zel.server_info.port = (unsigned)Number(v);
             p.zel.server_info.port_enable = 1;
             return Remote(p);
         }},
        {"rpsuuid", false, [](const char* v, st_param& p) { return CopyAtMost(p.zel.uuid, v, 127), 0; }},
        {"dsuuid", true, [](const char* v, st_param& p) { return CopyAtMost(p.zel.data_store.uuid, v, 127), 0; }},
        {"dssharepath", true,
         [](const char* v, st_param& p) { return CopyAtMost(p.zel.data_store.share_folder, v, 4095), 0; }},
        {"dssharepathusername", true,
         [](const char* v, st_param& p) { return CopyAtMost(p.zel.data_store.username, v, 31), 0; }},
        {"dssharepathpassword", true,
         [](const char* v, st_param& p) {
             // An empty value skips decryption and leaves the field as it was.
             return *v ? Decrypt(p.zel.data_store.passwd, v, "%s: Failed to decrypt data store share password.\n")
                       : 0;
         }},
        {"dsname", true,
         [](const char* v, st_param& p) { return *v ? (CopyAtMost(p.zel.data_store.ds_name, v, 127), 0) : 0; }},
        {"dsenablededup", true,
         [](const char* v, st_param& p) { return p.zel.data_store.dedup_enabled = Number(v), 0; }},
        {"rpsprotocol", true,
         [](const char* v, st_param& p) {
             // An empty value or "HTTPS" in any case selects HTTPS; any other text, "http" or
             // otherwise, selects HTTP.
             p.zel.protocol_type = !*v || strcasecmp(v, "HTTPS") == 0 ? P_HTTPS_T : P_HTTP_T;
             return 0;
         }},
        {"rpsserviceport", true,
         [](const char* v, st_param& p) {
             // An empty value falls back to kDefaultWebServicePort, 8014.
             p.zel.webservice_port = *v ? Number(v) : kDefaultWebServicePort;
             return 0;
         }},
        {"targethost", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.target.hostname, v, 128);
             // Split after the copy, so it works on the capped text in the record, and before
             // host_enable is set.
             SplitTargetHost(p.target);
             p.target.host_enable = 1;
             return Remote(p);
         }},
        {"targetuser", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             CopyAtMost(p.target.username, v, 128);
             p.target.user_enable = 1;
             return Remote(p);
         }},
        {"targetpasswd", false,
         [](const char* v, st_param& p) {
             if (!*v) return 0;
             p.target.passwd_enable = 1;
             return Remote(p, Decrypt(p.target.passwd, v, "%s: Failed to decrypt target password.\n"));
         }},
        {"targetport", false,
         [](const char* v, st_param& p) {
             p.target.port = (unsigned)Number(v);
             p.target.port_enable = 1;
             return Remote(p);
         }},
        {"targettype", false,
         [](const char* v, st_param& p) {
             // Values other than "ip" and "mac" leave mac_enable as it was.
             if (strcasecmp(v, "ip") == 0) p.target.mac_enable = 0;
             else if (strcasecmp(v, "mac") == 0) p.target.mac_enable = 1;
             return 0;
         }},
        {"restoretargetdir", false,
         [](const char* v, st_param& p) { return CopyAtMost(p.target.restore_target_dir, v, 4096), Remote(p); }},
        {"fileoption", false,
         [](const char* v, st_param& p) { return p.target.restore_dup_option = Number(v), Remote(p); }},
        {"estimateoption", false,
         [](const char* v, st_param& p) { return p.target.restore_estimate_option = Number(v), Remote(p); }},
        {"stripoption", false,
         [](const char* v, st_param& p) { return p.target.restore_strip_option = Number(v), Remote(p); }},
        {"restoretooriginal", false,
         [](const char* v, st_param& p) { return p.target.restore_original = Number(v), Remote(p); }},
        {"logfile", false,
         [](const char* v, st_param& p) {
             CopyAtMost(p.config.log_file, v, 4096);
             return p.config.log_file_enable = 1, 0;
         }},
        {"loglevel", false,
         [](const char* v, st_param& p) {
             // Replaces the -1 that parse_jobscript_to_st_param sets before reading the script.
             p.config.log_level = Number(v);
             return p.config.log_level_enable = 1, 0;
         }},
        {"remote", false, [](const char*, st_param& p) { return p.config.remote_enable = 1, 0; }},
        {"reboot", false, [](const char*, st_param& p) { return p.config.rescue_reboot_enable = 1, 0; }},
        {"verbose", false, [](const char*, st_param& p) { return p.config.verbose_enable = 1, 0; }},
        {"lang", false, [](const char* v, st_param& p) { return CopyAtMost(p.config.lang, v, 128), 0; }},
        {"jobtype", false,
         [](const char* v, st_param& p) { return p.config.jobType = (int)(signed char)(Number(v) & 0xff), 0; }},
        {"diskinfo", false,
         [](const char* v, st_param& p) { return CopyAtMost(p.rara_backup_info.disksInfo, v, 4095), 0; }},
        {"systemversion", false,
         [](const char* v, st_param& p) { return CopyAtMost(p.rara_backup_info.sysVersion, v, 127), 0; }},
        {"encryptpwdhash", false,
         [](const char* v, st_param& p) { return CopyAtMost(p.rara_backup_info.encryptPwdHash, v, 127), 0; }},
        {"encrypttype", false,
         [](const char* v, st_param& p) { return p.rara_backup_info.encryptType = Number(v), 0; }},
        {"compresslevel", false,
         [](const char* v, st_param& p) { return p.rara_backup_info.compressLevel = Number(v), 0; }},
        {"sourcemachinename", true,
         [](const char* v, st_param& p) {
             // An empty name is logged at level 3 and skipped without failing the parse.
             if (!*v) {
                 ZEL_LOG(3, "%s: no source machine name.\n", "push_arg_to_param");
                 return 0;
             }
             // Only an allocation failure fails this key.
             return ReplaceHeapText(&p.restore_config.source_name, v) ? 0 : -1;
         }},
        {"sourcemachineuuid", true,
         [](const char* v, st_param& p) {
             // An empty value is skipped; a failed copy returns -1.
             return *v && !ReplaceHeapText(&p.restore_config.source_uuid, v) ? -1 : 0;
         }},
    };
    return rules;
}

bool Matches(const KeyRule& rule, const char* item) {
    // Only entries marked anyCase ignore case; every other key must match exactly.
    return rule.anyCase ? strcasecmp(rule.key, item) == 0 : strcmp(rule.key, item) == 0;
}

}  // namespace

// Applies value to the record through the first table entry whose key matches item and returns
// that entry's code. Unknown keys are ignored with 0; a null argument gives -1.
int push_arg_to_param(const char* item, const char* value, pst_param pparam) {
    if (!item || !value || !pparam) return -1;
    for (const KeyRule& rule : Rules()) {
        if (Matches(rule, item)) return rule.apply(value, *pparam);
    }
    return 0;
}

// Appends path to session.restore_files, growing it by one kRestoreSlot-byte slot. A negative
// count is treated as 0. On allocation failure the array and count stay as they were and -1 is
// returned.
int push_file_to_session(const char* path, pst_session psession) {
    if (!path || !psession) return -1;
    int count = psession->restore_file_count < 0 ? 0 : psession->restore_file_count;
    // realloc leaves the old block in place when it fails, which is why grown is checked before
    // restore_files is replaced.
    void* grown = realloc(psession->restore_files, (size_t)(count + 1) * kRestoreSlot);
    if (!grown) {
        ZEL_LOG(0, "%s: No memory for restore file %s.\n", "push_file_to_session", path);
        return -1;
    }
    psession->restore_files = static_cast<char(*)[kRestoreSlot]>(grown);
    char* slot = psession->restore_files[count];
    // The slot is zero-filled, then path is copied in at most 4095 characters, leaving the last
    // byte zero.
    memset(slot, 0, kRestoreSlot);
    CopyAtMost(psession->restore_files[count], path, kRestoreSlot - 1);
    psession->restore_file_count = count + 1;
    return 0;
}

extern "C" {

// Releases the record's resources, its restore-file array and the record itself, then sets *param
// to null, so a second call, or one with null, does nothing and returns 0.
int destory_st_param(pst_param* param) {
    if (!param || !*param) return 0;
    pst_param record = *param;
    FreeParamResource(record);
    free(record->session.restore_files);
    record->session.restore_files = nullptr;
    free(record);
    *param = nullptr;
    return 0;
}

// Allocates a zeroed parameter record, stores it in *result at once and fills it from the job
// script's pairs. *result must be null on entry, else -1. Returns 0; -5 when the record cannot be
// allocated; -4 when the script cannot be read; -2 when a key fails; -3 when a repeated
// restorefile fails. On every failure after allocation the record is released and *result set back
// to null.
int parse_jobscript_to_st_param(const char* jobscript_path, pst_param* result) {
    if (!result || *result) return -1;
    pst_param record = static_cast<pst_param>(calloc(1, sizeof(st_param)));
    if (!record) {
        ZEL_LOG(0, "%s: No memory for the parameter record.\n", "parse_jobscript_to_st_param");
        return -5;
    }
    *result = record;
    record->session.restore_files = nullptr;
    // Stays -1 unless the script gives loglevel.
    record->config.log_level = -1;
    record->config.jobscript_enable = 1;
    // The path is recorded even when the script cannot be read; a null path is stored as empty
    // text.
    CopyAtMost(record->config.jobscript_file, jobscript_path ? jobscript_path : "", 4096);

    int rc = 0;
    std::unique_ptr<ConfigFile> script = trov::legacy::ReadScript(jobscript_path);
    if (!script) rc = -4;
    // The first key whose rule fails stops the walk and fails the parse.
    if (rc == 0) {
        for (const auto& [key, value] : script->contents()) {
            if (push_arg_to_param(key.c_str(), value.c_str(), record) != 0) {
                rc = -2;
                break;
            }
        }
    }
    if (rc == 0) {
        // Of the keys in duplicates(), only restorefile is applied, each entry adding one more
        // restore slot; other keys there are ignored.
        for (const auto& [key, value] : script->duplicates()) {
            if (key == "restorefile" && push_arg_to_param(key.c_str(), value.c_str(), record) != 0) {
                rc = -3;
                break;
            }
        }
    }
    // destory_st_param frees the partly filled record and resets *result, so callers never get a
    // half-parsed record.
    if (rc != 0) destory_st_param(result);
    return rc;
}

}  // extern "C"
