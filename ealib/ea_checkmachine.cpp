// Procedure 8: the agent's lock state, or the product's machine check with
// the cloud instance id put in front of the node UUID it reports.
//
// The check's output goes to ".checkmachinetxt" in the agent's directory.
// The agent creates that file itself, new and not through a link, before
// the command runs, so the command (as root) never writes through a name
// planted there by someone else.

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agentactivitylog.h"
#include "ea_agent.h"
#include "ea_run.h"
#include "httpclient.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelprivexec.h"

namespace {

const char kLockQuery[] = "trov_ea_check_set_lock.cmd";
const char kOutputName[] = ".checkmachinetxt";
const char kNodeUuidMarker[] = "\"NodeUUID\" : \"";
constexpr size_t kLineMax = 1022;           // longest command line run for the check
constexpr long long kOutputMax = 204799;    // bytes of output accepted
constexpr size_t kInstanceIdSize = 128;     // at most 127 bytes of instance id
constexpr size_t kPathSize = 4096;

void SetText(ExecCmdres* result, const std::string& text) {
    const size_t n = std::min(text.size(), static_cast<size_t>(kExecCmdResSize - 1));
    memcpy(result->cmd, text.data(), n);
    result->cmd[n] = '\0';
    result->cmd_len = static_cast<int>(strlen(result->cmd));
}

int Finish(ExecCmdres* result, int ret) {
    result->cmd_ret = ret;
    SetText(result, "");
    return ret;
}

// "i-" and at least one hexadecimal digit.
bool LooksLikeInstanceId(const char* id) {
    return id[0] == 'i' && id[1] == '-' && isxdigit(static_cast<unsigned char>(id[2]));
}

// The output text with the instance id and "--" put after the node-UUID
// marker; false when the result would not fit.
bool SpliceInstanceId(const char* fn, std::string& text, size_t fileSize) {
    const size_t marker = text.find(kNodeUuidMarker);
    if (marker == std::string::npos) return true;
    char id[kInstanceIdSize] = {};
    int length = static_cast<int>(sizeof id);
    if (get_meta_value_by_key("instance-id", id, &length) != 0) return true;
    if (!LooksLikeInstanceId(id)) {
        ZEL_LOG(3, "%s: it is not AWS VM but we get instance-id=%s.\n", fn, id);
        return true;
    }
    ZEL_LOG(3, "%s: The target node is a EC2 VM and its instance id is %s.\n", fn, id);
    const size_t idLen = strlen(id);
    if (idLen + fileSize > static_cast<size_t>(kOutputMax) ||
        text.size() + idLen + 2 + 1 > static_cast<size_t>(kExecCmdResSize)) {
        ZEL_LOG(0, "%s: The output of checkmachine is to large (%d)!\n", fn, static_cast<int>(fileSize));
        return false;
    }
    text.insert(marker + strlen(kNodeUuidMarker), std::string(id) + "--");
    return true;
}

int LockState(const char* fn, ExecCmdres* result) {
    int ret = ea_lock_status;
    if (ea_lock_status >= 0) {
        int pid = query_process_pid(backup_program_flag);
        if (pid > 1) {
            ZEL_LOG(3, "%s: trovbackupvol already running, pid=%d.\n", fn, pid);
            ret = -2;
        }
    }
    return Finish(result, ret);
}

// A new output file, never an existing name or a link.
trov::UniqueFd CreateOutputFile(const char* fn, const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        ZEL_LOG(0, "%s: cannot remove the old %s: %s.\n", fn, path.c_str(), strerror(errno));
    }
    trov::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) ZEL_LOG(0, "%s: cannot create %s: %s.\n", fn, path.c_str(), strerror(errno));
    return fd;
}

}  // namespace

int check_machine(ExecCmdargs* args, ExecCmdres* result) {
    static const char* fn = "check_machine";
    if (!args || !result) return -1;
    const char* command = args->cmd ? args->cmd : "";
    ZEL_LOG(3, "%s: cmd=%s, msg_mode=%d, block_mode=%d, user=%s, pwd=%d.\n", fn, command,
            args->need_get_return_msg_flag, args->block_flag, args->user ? args->user : "",
            static_cast<int>(strlen(args->pwd ? args->pwd : "")));
    if (strcmp(command, kLockQuery) == 0) {
        LockState(fn, result);
        return 0;
    }

    const int rights = check_root_account(args->user, args->pwd);
    if (rights != 0 && rights != 1) {
        Finish(result, rights);
        return -1;
    }
    if (!strstr(command, "checkmachine")) {
        ZEL_LOG(0, "%s: invalid checkmachine command (%s)\n", fn, command);
        Finish(result, rights);
        return -1;
    }

    char pathBuffer[kPathSize] = {};
    if (!path_join(GetTargetBootstrapDir(), kOutputName, pathBuffer, sizeof pathBuffer)) return Finish(result, -1);
    const std::string path = pathBuffer;
    const std::string line = std::string(command) + " >" + ea_shell_quote(path) + " 2>/dev/null";
    if (line.size() > kLineMax) {
        ZEL_LOG(0, "%s: the checkmachine command line of %zu characters is longer than %zu: refused.\n", fn,
                line.size(), kLineMax);
        return Finish(result, -1);
    }
    trov::UniqueFd out = CreateOutputFile(fn, path);
    if (!out) return Finish(result, -1);

    int status;
    if (rights == 1) {
        out.reset();
        status = SuperExecuteCmd(args->user, args->pwd, line.c_str(), 1, nullptr, 0);
    } else {
        EaRunOptions how;
        how.outFd = out.get();
        status = ea_run_code(ea_run_shell(command, how));
        out.reset();
    }
    ZEL_LOG(3, "Execute command [%s] result: %d.\n", line.c_str(), status);
    if (status < 0) {
        unlink(path.c_str());
        return Finish(result, status);
    }

    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Finish(result, status);
        ZEL_LOG(0, "%s: Failed to get content from %s (%d)\n", fn, path.c_str(), errno);
        return Finish(result, -1);
    }
    if (st.st_size > kOutputMax) {
        ZEL_LOG(0, "%s: The output of checkmachine is to large (%d)!\n", fn, static_cast<int>(st.st_size));
        unlink(path.c_str());
        return Finish(result, -1);
    }
    char* raw = nullptr;
    int size = 0;
    int rc = read_checkmachine_file(path.c_str(), &raw, &size);
    if (rc <= 0 || !raw) {
        ZEL_LOG(3, "%s: Failed to read activity log from file: %s, len=%d.\n", fn, path.c_str(), rc);
        free(raw);
        return Finish(result, status);
    }
    std::string text(raw, strnlen(raw, static_cast<size_t>(rc)));
    free(raw);
    if (!SpliceInstanceId(fn, text, static_cast<size_t>(st.st_size))) return Finish(result, -1);
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    result->cmd_ret = status;
    SetText(result, text);
    return status;
}
