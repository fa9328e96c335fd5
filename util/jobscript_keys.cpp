// The key handlers of the job-script reader: each takes the keys of one
// member of the parameter record.
//
// Answers: 0 key taken, -1 key taken but refused (logged at level 0 and
// added to the error map under the key as written), -2 not this handler's
// key. Keys are matched without regard to case.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "param_internal.h"
#include "zellog.h"
#include "zelparam.h"

namespace {

using zelparam::CopyField;

constexpr int kNotMine = -2;
// Size of the session's network buffer, taken from the member itself so that AppendNetwork's limit
// follows the record's layout; one byte of it is kept for the terminating NUL.
constexpr size_t kNetworkSize = sizeof(((st_session*)nullptr)->network);
// Returned by NodeKey for a node type that has no key of that kind; IsNodeKey never lets it match,
// so a script line spelled this way is not taken as a node key.
const char kInvalidOption[] = "INVALIDE_OPTION";
// Every key here is appended verbatim to the session's network text rather than given a field of
// its own; see AppendNetwork.
const char* const kNetworkKeys[] = {"confignic", "autodhcp", "ipaddr", "netmask",
                                    "gateway",   "device",   "ip",     "dhcp"};

// Case-insensitive equality, so "JobName", "jobname" and "JOBNAME" all select the same handler
// branch.
bool Is(const char* key, const char* name) { return strcasecmp(key, name) == 0; }

// A node's key of one kind; never matches where the node has none.
bool IsNodeKey(const char* key, const char* name) { return strcmp(name, kInvalidOption) != 0 && Is(key, name); }

// Used where an empty value is refused rather than ignored; the answer is -1 through PARAM_REFUSE.
int NeedValue(const char* key) { return PARAM_REFUSE(key, "%s need a value!", key); }

// Logs and records the key with the offending text as written, so the error map shows what the
// script actually held.
int InvalidValue(const char* key, const char* value) {
    return PARAM_REFUSE(key, "Invalid %s option value %s.", key, value);
}

// required, copy, flag
template <size_t N>
int CopyRequired(const char* key, const char* value, char (&field)[N], int* enable = nullptr) {
    // An empty value is refused before anything is written, so both the field and its enable flag
    // keep their earlier contents.
    if (!*value) return NeedValue(key);
    CopyField(field, value);
    if (enable) *enable = 1;
    return 0;
}

// optional, copy, flag
template <size_t N>
int CopyOptional(const char* value, char (&field)[N], int* enable) {
    // An empty value is accepted silently (answer 0) and leaves both the field and the flag
    // untouched, unlike CopyRequired.
    if (!*value) return 0;
    CopyField(field, value);
    *enable = 1;
    return 0;
}

// copy, also when empty; flag
template <size_t N>
int CopyAlways(const char* value, char (&field)[N], int* enable = nullptr) {
    // Overwrites the field even with an empty string, so a later empty line clears a value set
    // earlier.
    CopyField(field, value);
    if (enable) *enable = 1;
    return 0;
}

// digits within [min, max]
int Digits(const char* key, const char* value, INT64 min, INT64 max, INT64* out) {
    // ReadDigits is bounded by LLONG_MAX, and only then is the [min, max] range applied. For
    // example, "7" with range 0..6 is refused and *out is left unchanged.
    INT64 v = 0;
    // Every failure path goes through InvalidValue, so a malformed number and an out-of-range
    // number produce the same message.
    if (!zelparam::ReadDigits(value, LLONG_MAX, &v) || v < min || v > max) return InvalidValue(key, value);
    *out = v;
    return 0;
}

// Bounded to [min, INT_MAX] before the cast, so for an int-sized T the stored value cannot
// overflow. For example, recoverysetcount with "0" fails the min of 1.
template <typename T>
int DigitsInto(const char* key, const char* value, INT64 min, T* field) {
    INT64 v = 0;
    // Digits has already logged and recorded the refusal, so this only passes on -1.
    if (Digits(key, value, min, INT_MAX, &v) != 0) return -1;
    *field = static_cast<T>(v);
    return 0;
}

// digits, cut to the low 8 bits read as signed, 0 or more
template <typename T>
int DigitsByte(const char* key, const char* value, T* field) {
    INT64 v = 0;
    // The limit here is INT_MAX rather than LLONG_MAX; larger inputs are refused before the byte
    // is cut.
    if (!zelparam::ReadDigits(value, INT_MAX, &v)) return InvalidValue(key, value);
    // Worked example: "300" gives 300 & 0xff = 44, which is accepted as 44. "200" gives a byte of
    // -56 on two's complement, which is refused by the next line.
    signed char byte = static_cast<signed char>(v & 0xff);
    if (byte < 0) return InvalidValue(key, value);
    *field = static_cast<T>(byte);
    return 0;
}

// Decrypts a password into its field; when that fails the field is zeroed,
// logMessage (with the handler's name) is logged and the key refused.
int Decrypt(const char* key, const char* value, char* field, int size, const char* handler,
            const char* logMessage, int offered = 0) {
    // On success the field holds the decrypted text and the answer is 0; offered is passed through
    // unchanged to DecryptInto.
    if (zelparam::DecryptInto(value, field, size, offered) >= 0) return 0;
    // logMessage carries one %s, which receives the handler's name.
    ZEL_LOG(0, logMessage, handler);
    // The error map gets the shared undecryptable text, not the handler-specific log line.
    return PARAM_REFUSE(key, "%s", zelparam::kUndecryptableMessage);
}

// A heap copy of value replacing *field (a key repeated in another letter
// case must not leak the earlier copy).
bool ReplaceHeapText(char** field, const char* value) {
    // The copy is made before the old text is freed, so on allocation failure the field keeps its
    // previous value and the caller refuses the key.
    char* copy = strdup(value);
    if (!copy) return false;
    // *field must be null or a heap pointer from an earlier call; the first assignment relies on
    // the record starting with it null.
    free(*field);
    *field = copy;
    return true;
}

// Linear scan over eight names, compared case-insensitively.
bool IsNetworkKey(const char* key) {
    for (const char* k : kNetworkKeys) {
        if (Is(key, k)) return true;
    }
    return false;
}

// Appends "key=value" (after a ";" when the field holds something) to the
// network settings; refused when the whole would not fit.
int AppendNetwork(const char* key, const char* value, st_session* session) {
    // Built in a std::string first, so the fixed buffer is only touched once the final length is
    // known to fit.
    std::string joined = session->network;
    if (!joined.empty()) joined += ";";
    joined += std::string(key) + "=" + value;
    // ">=" because the NUL also needs a byte: a 16-byte buffer allows at most 15 characters. When
    // refused, the earlier contents stay as they were.
    if (joined.size() >= kNetworkSize) {
        return PARAM_REFUSE(key, "The network settings are longer than [%d] characters.", (int)kNetworkSize - 1);
    }
    // Copies size()+1 bytes to include the terminator.
    memcpy(session->network, joined.c_str(), joined.size() + 1);
    // An empty value is still appended (as "key="), and the flag is set for it.
    session->network_enable = 1;
    return 0;
}

// Picks one of five spellings by node type; a type outside the five cases falls out of the switch
// to kInvalidOption.
const char* NodeKey(NODE_TYPE type, const char* zel, const char* server, const char* target, const char* source,
                    const char* smbd) {
    switch (type) {
        case ZEL: return zel;
        case SERVER: return server;
        case TARGET: return target;
        case SOURCE: return source;
        case SMBD: return smbd;
    }
    // Reached only for an enumerator value that matches none of the cases.
    return kInvalidOption;
}

}  // namespace

// Each key getter below fixes one spelling per node type, so one node handler serves every node
// kind and the caller chooses which by passing the type.
const char* getHostNameKey(NODE_TYPE t) {
    return NodeKey(t, "rpsserver", "serverhost", "targethost", "sourcehost", "smbd_server");
}
const char* getUserNameKey(NODE_TYPE t) {
    return NodeKey(t, "rpsuser", "serveruser", "targetuser", "sourceuser", "smbd_username");
}
const char* getPasswordKey(NODE_TYPE t) {
    return NodeKey(t, "rpspasswd", "serverpasswd", "targetpasswd", "sourcepasswd", "smbd_password");
}
const char* getPortKey(NODE_TYPE t) {
    return NodeKey(t, "rpsport", "serverport", "targetport", "sourceport", "smbd_port");
}
// Only SERVER and TARGET have a uuid key; for the other types the node's uuid branch can never
// match.
const char* getUUIDKey(NODE_TYPE t) {
    return NodeKey(t, kInvalidOption, "serveruuid", "targetuuid", kInvalidOption, kInvalidOption);
}

// Branches are tried in order and the first key that matches wins; an unknown key falls through to
// kNotMine so the caller can offer it to another handler.
int ParseJobscriptForSession(const char* key, const char* value, st_session* s) {
    // Null arguments return -1 straight away, without going through PARAM_REFUSE, so nothing is
    // logged and the error map is left unchanged.
    if (!key || !value || !s) return -1;
    const char* self = __func__;
    if (Is(key, "sessiontype")) return DigitsByte(key, value, &s->session_type);
    if (Is(key, "advancesessiontype")) return DigitsByte(key, value, &s->advance_session_type);
    if (Is(key, "sessionlocation")) {
        if (CopyRequired(key, value, s->session_location, &s->session_location_enable) != 0) return -1;
        // Remote when the value has a colon anywhere or starts with "//". For example, "srv:/data"
        // and "//srv/share" are remote, while "/data" is not.
        s->session_location_is_remote_flag = strchr(value, ':') || strncmp(value, "//", 2) == 0;
        return 0;
    }
    if (Is(key, "sessionlocationtype")) return DigitsByte(key, value, &s->session_location_type);
    if (Is(key, "sessionlocationusername"))
        return CopyOptional(value, s->session_location_username, &s->session_location_username_enable);
    if (Is(key, "sessionlocationpasswd")) {
        // An empty password is ignored, and the enable flag is not set.
        if (!*value) return 0;
        // The flag is set before decrypting, so it stays 1 even when the key is then refused.
        s->session_location_passwd_enable = 1;
        return Decrypt(key, value, s->session_location_passwd, sizeof s->session_location_passwd, self,
                       "%s: Failed to decrypt session location password.\n");
    }
    if (Is(key, "recoverypoint")) return CopyRequired(key, value, s->recovery_point, &s->recovery_point_enable);
    if (Is(key, "arch")) return CopyOptional(value, s->arch, &s->arch_enable);
    if (Is(key, "excludevolumes")) return CopyOptional(value, s->exclude_volumes, &s->exclude_volumes_enable);
    if (Is(key, "excludefiles")) {
        if (!*value) return 0;
        // exclude_files is heap text with no fixed size limit, unlike the fixed-size array members
        // filled by the copy helpers.
        if (!ReplaceHeapText(&s->exclude_files, value)) {
            return PARAM_REFUSE(key, "%s: Failed to malloc memory for parameter exclude_files.", self);
        }
        s->exclude_files_enable = 1;
        return 0;
    }
    if (Is(key, "includevolumes")) return CopyOptional(value, s->include_volumes, &s->include_volumes_enable);
    if (Is(key, "encryptalgo")) return CopyRequired(key, value, s->encrypt_algo, &s->encrypt_algo_enable);
    if (Is(key, "encryptpasswd")) {
        // Unlike the session location password, an empty encryption password is refused.
        if (!*value) return NeedValue(key);
        s->encrypt_passwd_enable = 1;
        return Decrypt(key, value, s->encrypt_passwd, sizeof s->encrypt_passwd, self,
                       "%s: Failed to decrypt encryption password.\n");
    }
    if (Is(key, "compression")) {
        if (!*value) return NeedValue(key);
        INT64 v = 0;
        // Only 0, 1 and 2 are accepted; "3" is refused and compress_enable keeps its earlier
        // value.
        if (Digits(key, value, 0, 2, &v) != 0) return -1;
        s->compress_level = static_cast<int>(v);
        s->compress_enable = 1;
        return 0;
    }
    if (Is(key, "prejobscripts")) return CopyOptional(value, s->pre_job_scripts, &s->pre_job_scripts_enable);
    if (Is(key, "systemavailablescripts"))
        return CopyOptional(value, s->post_system_scripts, &s->post_system_scripts_enable);
    if (Is(key, "postjobscripts")) return CopyOptional(value, s->post_job_scripts, &s->post_job_scripts_enable);
    if (Is(key, "presnapshotscripts"))
        return CopyOptional(value, s->pre_snapshot_scripts, &s->pre_snapshot_scripts_enable);
    if (Is(key, "postsnapshotscripts"))
        return CopyOptional(value, s->post_snapshot_scripts, &s->post_snapshot_scripts_enable);
    if (Is(key, "hostname")) return CopyOptional(value, s->hostname, &s->hostname_enable);
    // Placed before "uuid" and the rest, so the network names (including short ones like "ip" and
    // "dhcp") are never tried against later branches.
    if (IsNetworkKey(key)) return AppendNetwork(key, value, s);
    // The uuid is taken even when empty, and the flag is still set.
    if (Is(key, "uuid")) return CopyAlways(value, s->uuid, &s->uuid_enable);
    if (Is(key, "jobname")) return CopyRequired(key, value, s->jobname, &s->jobname_enable);
    if (Is(key, "jobID")) {
        if (!*value) return NeedValue(key);
        INT64 v = 0;
        // Accepts any non-negative value that fits in INT64; jobid has no enable flag.
        if (Digits(key, value, 0, LLONG_MAX, &v) != 0) return -1;
        s->jobid = v;
        return 0;
    }
    if (Is(key, "uefi")) {
        // No empty-value check here, so an empty value's answer depends entirely on ReadDigits.
        INT64 v = 0;
        if (Digits(key, value, 0, LLONG_MAX, &v) != 0) return -1;
        s->uefi = static_cast<int>(v);
        return 0;
    }
    if (Is(key, "serverprejobscripts"))
        return CopyOptional(value, s->svr_pre_job_scripts, &s->svr_pre_job_scripts_enable);
    if (Is(key, "serverpostjobscripts"))
        return CopyOptional(value, s->svr_post_job_scripts, &s->svr_post_job_scripts_enable);
    if (Is(key, "sessionformat")) {
        int format = 0;
        // Read as a non-negative int and then cast to the enum without checking that it names an
        // enumerator.
        if (DigitsInto(key, value, 0, &format) != 0) return -1;
        s->session_format = static_cast<SESSION_FORMAT>(format);
        return 0;
    }
    if (Is(key, "sourcemachinehypervisortype")) {
        // Stored unchecked; ReadNumber's result is taken as is and the key is never refused.
        s->source_machine_hypervisor_type = zelparam::ReadNumber(value);
        return 0;
    }
    return kNotMine;
}

// Node keys are looked up through the getters for nodeType; any key that configures the node also
// turns on config->remote_enable.
int ParseJobscriptForNode(const char* key, const char* value, NODE_TYPE nodeType, st_node* node,
                          st_config* config) {
    if (!key || !value || !node || !config) return -1;
    const char* self = __func__;
    // Shared by both target password branches.
    const char* kTargetPasswordFailed = "%s: Failed to decrypt target password.\n";
    // wakeonlan is matched by fixed name, so it applies to every node type.
    if (Is(key, "wakeonlan")) return DigitsInto(key, value, 0, &node->wol_enable);
    if (IsNodeKey(key, getHostNameKey(nodeType))) {
        // Hostname and uuid both set host_enable, so either one marks the host as given.
        if (CopyRequired(key, value, node->hostname, &node->host_enable) != 0) return -1;
        config->remote_enable = 1;
        return 0;
    }
    if (IsNodeKey(key, getUUIDKey(nodeType))) {
        if (CopyRequired(key, value, node->hostuuid, &node->host_enable) != 0) return -1;
        config->remote_enable = 1;
        return 0;
    }
    if (IsNodeKey(key, getUserNameKey(nodeType))) {
        // remote_enable is set even when the value is empty, and CopyAlways then clears the user
        // name.
        config->remote_enable = 1;
        return CopyAlways(value, node->username, &node->user_enable);
    }
    if (IsNodeKey(key, getPasswordKey(nodeType))) {
        // Both flags are raised before the empty check, so an empty password still counts as
        // given.
        node->passwd_enable = 1;
        config->remote_enable = 1;
        if (!*value) return 0;
        return Decrypt(key, value, node->passwd, sizeof node->passwd, self, kTargetPasswordFailed);
    }
    if (IsNodeKey(key, getPortKey(nodeType))) {
        // Not range-checked, unlike the port branch of ParseJobscriptForNodeBaseInfo.
        node->port = static_cast<unsigned>(zelparam::ReadNumber(value));
        node->port_enable = 1;
        config->remote_enable = 1;
        return 0;
    }
    if (Is(key, "targettype")) {
        // Only "ip" and "mac" are accepted, in any letter case; anything else is refused and
        // mac_enable is left as it was.
        if (Is(value, "ip")) {
            node->mac_enable = 0;
        } else if (Is(value, "mac")) {
            node->mac_enable = 1;
        } else {
            return PARAM_REFUSE(key, "Target type option [%s] must be specified as \"mac\" or \"ip\" and [%s] is invalid.",
                                key, value);
        }
        return 0;
    }
    // The two original-credential keys have fixed names and apply whatever nodeType is.
    if (Is(key, "targetoriginaluser")) {
        config->remote_enable = 1;
        return CopyAlways(value, node->original_username, &node->original_user_enable);
    }
    if (Is(key, "targetoriginalpasswd")) {
        node->original_passwd_enable = 1;
        config->remote_enable = 1;
        if (!*value) return 0;
        return Decrypt(key, value, node->original_passwd, sizeof node->original_passwd, self,
                       kTargetPasswordFailed);
    }
    return kNotMine;
}

int ParseJobscriptForFakeSession(const char* key, const char* value, NODE_TYPE nodeType,
                                 st_fake_session* fsession, st_config* config) {
    if (!key || !value || !fsession || !config) return -1;
    // The node keys are tried first against the embedded server node; any answer other than
    // kNotMine, including -1, is final.
    int rc = ParseJobscriptForNode(key, value, nodeType, &fsession->fserver, config);
    if (rc != kNotMine) return rc;
    // The share name is taken, but answered as not this handler's key.
    if (Is(key, "smbd_share_name")) exstrncpy(fsession->session_location, value, sizeof fsession->session_location);
    return kNotMine;
}

// Several keys here act as switches: their value is ignored, or only "yes" counts, and no branch
// ever sets these flags back to 0.
int ParseJobscriptForConfig(const char* key, const char* value, st_config* c) {
    if (!key || !value || !c) return -1;
    if (Is(key, "logfile")) return CopyOptional(value, c->log_file, &c->log_file_enable);
    if (Is(key, "loglevel")) {
        INT64 v = 0;
        // Log level must be between 0 and 6.
        if (Digits(key, value, 0, 6, &v) != 0) return -1;
        c->log_level = static_cast<int>(v);
        c->log_level_enable = 1;
        return 0;
    }
    if (Is(key, "remote")) return c->remote_enable = 1, 0;
    if (Is(key, "reboot")) {
        // Any value other than "yes" is accepted but has no effect; the flag is never cleared.
        if (Is(value, "yes")) c->rescue_reboot_enable = 1;
        return 0;
    }
    if (Is(key, "changesetting")) return c->changesetting = zelparam::ReadNumber(value), 0;
    if (Is(key, "bootlater")) {
        if (Is(value, "yes")) c->bootlater_enable = 1;
        return 0;
    }
    if (Is(key, "verbose")) return c->verbose_enable = 1, 0;
    if (Is(key, "jobscript")) return CopyRequired(key, value, c->jobscript_file, &c->jobscript_enable);
    // Shares jobscript_file with "jobscript", so whichever of the two comes later decides the
    // path; each sets its own flag.
    if (Is(key, "checkjobscript")) return CopyRequired(key, value, c->jobscript_file, &c->checkjobscript_enable);
    if (Is(key, "version")) {
        // Flushed immediately so the notice appears even if the caller stops on the refusal that
        // follows.
        printf("Version info isn't available now.\n");
        fflush(stdout);
        return PARAM_REFUSE(key, "Version info isn't available now.");
    }
    if (Is(key, "jobtype")) return DigitsByte(key, value, &c->jobType);
    if (Is(key, "jobmethod")) return DigitsByte(key, value, &c->job_method);
    if (Is(key, "lang")) return CopyRequired(key, value, c->lang);
    if (Is(key, "servertimezone")) {
        // Only the low 8 bits of the number are kept.
        c->server_tmzone = static_cast<char>(zelparam::ReadNumber(value) & 0xff);
        return 0;
    }
    if (Is(key, "snapshotallflag")) return c->snapshot_all_enable = 1, 0;
    if (Is(key, "snapshotcowpath")) return CopyRequired(key, value, c->snapshot_cow_path);
    if (Is(key, "managedbyconsole")) {
        // Empty is refused; otherwise ReadNumber's result is stored without a range check.
        if (!*value) return NeedValue(key);
        c->managed_by_console = zelparam::ReadNumber(value);
        return 0;
    }
    if (Is(key, "fromcloud")) {
        if (Is(value, "yes")) c->cloud_enable = 1;
        return 0;
    }
    // The cloud server and its user have no enable flags; the password branch below sets one only
    // for a non-empty value.
    if (Is(key, "cloudserver")) return CopyAlways(value, c->cloud_server);
    if (Is(key, "cloudserveruser")) return CopyAlways(value, c->cloud_server_user);
    if (Is(key, "cloudserverpasswd")) {
        if (!*value) return 0;
        c->cloud_server_passwd_enable = 1;
        return Decrypt(key, value, c->cloud_server_passwd, sizeof c->cloud_server_passwd, __func__,
                       "%s: Failed to decrypt cloud server private key password.\n");
    }
    // These numeric keys are stored as ReadNumber returns them and are never refused.
    if (Is(key, "failjobtimeout")) return c->failjob_timeout = zelparam::ReadNumber(value), 0;
    if (Is(key, "rtotimeout")) return c->rto_timeout = zelparam::ReadNumber(value), 0;
    if (Is(key, "batchid")) return CopyAlways(value, c->job_batch_id, &c->job_batch_id_enable);
    if (Is(key, "deletesign")) return c->deletesign = zelparam::ReadNumber(value), 0;
    if (Is(key, "restoretoexistsystem")) return c->restore_to_exist_system = zelparam::ReadNumber(value), 0;
    return kNotMine;
}

int ParseJobscriptForBackupConfig(const char* key, const char* value, st_backup_config* b) {
    if (!key || !value || !b) return -1;
    // A recovery set count of 0 is refused, since the minimum here is 1.
    if (Is(key, "recoverysetcount")) return DigitsInto(key, value, 1, &b->recovery_set_count);
    if (Is(key, "recoverysetstartflag")) return DigitsByte(key, value, &b->recovery_set_startflag);
    if (Is(key, "existfullschedulejob")) return DigitsByte(key, value, &b->exist_fullschedule_job);
    if (Is(key, "throughputlimit")) return DigitsInto(key, value, 0, &b->throughput_limit);
    if (Is(key, "managerecoverysets")) return DigitsInto(key, value, 0, &b->manage_recovery_enabled);
    if (Is(key, "throttling")) {
        if (!*value) return NeedValue(key);
        if (!ReplaceHeapText(&b->throttling_cfg, value)) {
            return PARAM_REFUSE(key, "%s: Failed to malloc memory for parameter throttling.", __func__);
        }
        // The length is taken from value, which holds the same text as the fresh copy.
        b->throttling_size = static_cast<int>(strlen(value));
        return 0;
    }
    if (Is(key, "localmetadata")) return DigitsInto(key, value, 0, &b->local_metadata);
    return kNotMine;
}

int ParseJobscriptForRestoreConfig(const char* key, const char* value, st_restore_config* r) {
    if (!key || !value || !r) return -1;
    if (Is(key, "iplocation")) {
        // Negative values are refused; any non-negative result of ReadNumber is accepted.
        int v = zelparam::ReadNumber(value);
        if (v < 0) return InvalidValue(key, value);
        r->ip_location = v;
        return 0;
    }
    if (Is(key, "resetforuser")) return CopyRequired(key, value, r->reset_for_user);
    if (Is(key, "newpassword")) {
        if (!*value) return NeedValue(key);
        return Decrypt(key, value, r->new_password, sizeof r->new_password, __func__,
                       "%s: Failed to decrypt new password.\n");
    }
    if (Is(key, "excludetargetdisks")) return CopyRequired(key, value, r->exclude_disks);
    // Both keys share one path and differ only in which heap field receives the text.
    if (Is(key, "sourcemachinename") || Is(key, "sourcemachineuuid")) {
        const bool name = Is(key, "sourcemachinename");
        if (!*value) {
            // An empty value is accepted for both keys, but only the name logs a notice, at level
            // 3.
            if (name) ZEL_LOG(3, "%s: no source machine name.\n", __func__);
            return 0;
        }
        if (!ReplaceHeapText(name ? &r->source_name : &r->source_uuid, value)) {
            return PARAM_REFUSE(key, "%s: Failed to malloc memory for parameter %s.", __func__, key);
        }
        return 0;
    }
    return kNotMine;
}

// Copy helpers are chosen per key: servertype and serverhost are copied even when empty, name and
// uuid refuse empty, and the rest ignore empty.
int ParseJobscriptForVM(const char* key, const char* value, st_vm* vm) {
    if (!key || !value || !vm) return -1;
    if (Is(key, "vmservertype")) return CopyAlways(value, vm->servertype, &vm->servertype_enable);
    if (Is(key, "vmserverhost")) return CopyAlways(value, vm->serverhost, &vm->serverhost_enable);
    if (Is(key, "vmserverport")) {
        // The port is stored from ReadNumber unchecked, and its flag is set for any value.
        vm->serverport = zelparam::ReadNumber(value);
        vm->serverport_enable = 1;
        return 0;
    }
    if (Is(key, "vmserveruser")) return CopyOptional(value, vm->serveruser, &vm->serveruser_enable);
    if (Is(key, "vmserverpasswd")) {
        if (!*value) return 0;
        vm->serverpasswd_enable = 1;
        return Decrypt(key, value, vm->serverpasswd, sizeof vm->serverpasswd, __func__,
                       "%s: Failed to decrypt VM password.\n");
    }
    if (Is(key, "vmname")) return CopyRequired(key, value, vm->name, &vm->name_enable);
    if (Is(key, "vmuuid")) return CopyRequired(key, value, vm->uuid, &vm->uuid_enable);
    if (Is(key, "vmmemory")) return CopyOptional(value, vm->memory, &vm->memory_enable);
    if (Is(key, "vmdisklist")) return CopyOptional(value, vm->disklist, &vm->disklist_enable);
    if (Is(key, "vmcfgnic")) return CopyOptional(value, vm->cfgnic, &vm->cfgnic_enable);
    if (Is(key, "vmsrcpvm")) return CopyOptional(value, vm->srcpvm, &vm->srcpvm_enable);
    if (Is(key, "vmostype")) return CopyOptional(value, vm->ostype, &vm->ostype_enable);
    if (Is(key, "vmnetwork")) return CopyOptional(value, vm->network, &vm->network_enable);
    if (Is(key, "force")) return CopyOptional(value, vm->forcestop, &vm->forcestop_enable);
    return kNotMine;
}

// Only "oracleuser" is handled; it sets backup_oracle_enable along with the user.
int ParseJobscriptForRMAN(const char* key, const char* value, st_rman* rman) {
    if (!key || !value || !rman) return -1;
    if (Is(key, "oracleuser")) return CopyRequired(key, value, rman->oracle_usr, &rman->backup_oracle_enable);
    return kNotMine;
}

// Like ParseJobscriptForNode but it only fills the record and never touches a st_config.
int ParseJobscriptForNodeBaseInfo(const char* key, const char* value, NODE_TYPE nodeType,
                                  st_node_base_info* info) {
    if (!key || !value || !info) return -1;
    if (IsNodeKey(key, getHostNameKey(nodeType))) return CopyRequired(key, value, info->hostname, &info->host_enable);
    if (IsNodeKey(key, getUserNameKey(nodeType))) return CopyAlways(value, info->username, &info->user_enable);
    if (IsNodeKey(key, getPasswordKey(nodeType))) {
        info->passwd_enable = 1;
        if (!*value) return 0;
        // Decrypts inline, rather than through Decrypt, so that the log line can carry the node
        // type; the size offered is one less than the buffer.
        if (zelparam::DecryptInto(value, info->passwd, sizeof info->passwd, sizeof info->passwd - 1) >= 0) return 0;
        ZEL_LOG(0, "%s: Failed to decrypt target password (node type=%d).\n", __func__, (int)nodeType);
        return PARAM_REFUSE(key, "%s", zelparam::kUndecryptableMessage);
    }
    if (IsNodeKey(key, getPortKey(nodeType))) {
        INT64 v = 0;
        // Digits limits the port to 0..UINT_MAX, so the unsigned cast keeps the value intact.
        if (Digits(key, value, 0, UINT_MAX, &v) != 0) return -1;
        info->port = static_cast<unsigned>(v);
        info->port_enable = 1;
        return 0;
    }
    return kNotMine;
}

int ParseJobscriptForDataStore(const char* key, const char* value, st_data_store* ds) {
    if (!key || !value || !ds) return -1;
    // dsuuid and the share user are copied even when empty; none of this record's fields has an
    // enable flag.
    if (Is(key, "dsuuid")) return CopyAlways(value, ds->uuid);
    if (Is(key, "dssharepath")) return CopyRequired(key, value, ds->share_folder);
    if (Is(key, "dssharepathusername")) return CopyAlways(value, ds->username);
    if (Is(key, "dssharepathpassword")) {
        // An empty share password is ignored, while an empty data store password is refused.
        if (!*value) return 0;
        return Decrypt(key, value, ds->passwd, sizeof ds->passwd, __func__,
                       "%s: Failed to decrypt data store password.\n", sizeof ds->passwd - 1);
    }
    if (Is(key, "dsname")) return CopyRequired(key, value, ds->ds_name);
    if (Is(key, "dsenablededup")) return ds->dedup_enabled = zelparam::ReadNumber(value), 0;
    if (Is(key, "datastorepasswd")) {
        if (!*value) return NeedValue(key);
        int length = 0;
        // length is filled by DecryptInto and is only used in the failure log.
        if (zelparam::DecryptInto(value, ds->data_store_pwd, sizeof ds->data_store_pwd,
                                  sizeof ds->data_store_pwd - 1, &length) >= 0) {
            return 0;
        }
        ZEL_LOG(0, "%s: Failed to decrypt data store encryption password (%d).\n", __func__, length);
        return PARAM_REFUSE(key, "%s", zelparam::kUndecryptableMessage);
    }
    return kNotMine;
}

int ParseJobscriptForRps(const char* key, const char* value, st_zel* zel) {
    if (!key || !value || !zel) return -1;
    // The ZEL node keys (rpsserver, rpsuser, rpspasswd, rpsport) go to server_info first. ZEL has
    // no node uuid key, so "rpsuuid" is handled here.
    int rc = ParseJobscriptForNodeBaseInfo(key, value, ZEL, &zel->server_info);
    if (rc != kNotMine) return rc;
    if (Is(key, "rpsuuid")) return CopyRequired(key, value, zel->uuid);
    if (Is(key, "dsmountpoint")) return CopyAlways(value, zel->ds_mountpoint);
    if (Is(key, "rpsprotocol")) {
        // Empty or "HTTPS" in any case selects HTTPS; every other value selects HTTP.
        zel->protocol_type = !*value || Is(value, "HTTPS") ? P_HTTPS_T : P_HTTP_T;
        return 0;
    }
    if (Is(key, "rpsserviceport")) {
        // An empty value stores 8014; otherwise ReadNumber's result is used unchecked.
        zel->webservice_port = *value ? zelparam::ReadNumber(value) : 8014;
        return 0;
    }
    // Keys not handled above are passed to the data store handler, and its answer, including
    // kNotMine, becomes this handler's answer.
    return ParseJobscriptForDataStore(key, value, &zel->data_store);
}

int ParseJobscriptForRaraMountrp(const char* key, const char* value, st_rara_backup_info* rara) {
    if (!key || !value || !rara) return -1;
    // Three text keys are copied as given, even when empty; the two numeric ones are stored from
    // ReadNumber, and none of them can be refused.
    if (Is(key, "diskinfo")) return CopyAlways(value, rara->disksInfo);
    if (Is(key, "systemversion")) return CopyAlways(value, rara->sysVersion);
    if (Is(key, "encryptpwdhash")) return CopyAlways(value, rara->encryptPwdHash);
    if (Is(key, "encrypttype")) return rara->encryptType = zelparam::ReadNumber(value), 0;
    if (Is(key, "compresslevel")) return rara->compressLevel = zelparam::ReadNumber(value), 0;
    return kNotMine;
}
