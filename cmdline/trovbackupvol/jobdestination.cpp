// The job's destination, engine connection and destination writing lock.
#include "jobdestination.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "activity.h"
#include "destfiles.h"
#include "destpath.h"
#include "hostops.h"
#include "jobdecisions.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelmount.h"
#include "zeloptions.h"
#include "zelsvc.h"
#include "zelunicode.h"

namespace {

// The session location type of a share that a backup server lends.
constexpr int kServerShareLocation = 6;

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// TROV_SMBD_PORT, here and, with remote I/O, on the remote side.
void ExportSmbdPort(unsigned port) {
    const std::string text = std::to_string(port);
    setenv("TROV_SMBD_PORT", text.c_str(), 1);
    if (zelsvc_enabled()) _cswrap_setenv(ZELSVC_AT, "TROV_SMBD_PORT", text.c_str(), 1);
}

// The holder's node name of a refused writing lock as UTF-8 text.
std::string HolderNode(const WRITING_LCK_INFO& holder) {
    const int units = lengthOfUTF16(reinterpret_cast<const char*>(holder.szNode), sizeof holder.szNode);
    char text[256] = {};
    if (units > 0) {
        convert("UTF-16LE", "UTF-8", holder.szNode, static_cast<size_t>(units) * 2, text, sizeof text - 1);
    }
    return text;
}

// "[<node UUID>]" after the host name, the UUID cut so that the name ends
// with "]" within 255 characters.
void AppendNodeUuid(ZELTargetMachineDef& node) {
    const size_t room = sizeof node.nodename - 1;
    const std::string name = FieldText(node.nodename);
    const std::string uuid = FieldText(node.nodeUUID);
    if (name.size() + 2 > room) return;
    const std::string suffix = "[" + uuid.substr(0, room - name.size() - 2) + "]";
    snprintf(node.nodename, sizeof node.nodename, "%s%s", name.c_str(), suffix.c_str());
}

}  // namespace

bool IsServerFormat(const JobContext& ctx) {
    return ctx.opt.formatType == ZEL_RPS_F || ctx.opt.formatType == ZEL_DEDUP_F;
}

int ComposeNodeDirectory(const JobContext& ctx, std::string& out) {
    if (!ctx.handle || !ctx.handle->rootPath[0]) {
        ZEL_LOG(0, "%s: no engine root for the node directory.\n", __func__);
        return -1;
    }
    return ComposeDestinationPath(out, {FieldText(ctx.handle->rootPath), FieldText(ctx.node.nodename)});
}

bool MountDestination(JobContext& ctx) {
    st_param& param = g_backupvol_param;
    if (!param.session.session_location_enable) return true;
    const char* location = param.session.session_location;
    const char* user = param.session.session_location_username;
    const char* password = param.session.session_location_passwd;
    if (param.session.session_location_type == kServerShareLocation) {
        location = param.fsession.session_location;
        user = param.fsession.fserver.username;
        password = param.fsession.fserver.passwd;
        ExportSmbdPort(param.fsession.fserver.port);
    }
    const bool serverShare = param.zel.uuid[0] != '\0';
    bool mounted = false;
    const int rc = zelsvc_enabled()
                       ? _cswrap_MountSessionLocation(ZELSVC_AT, location, user, password, ctx.new_session_location,
                                                      mounted, nullptr, serverShare, -1)
                       : MountSessionLocation(location, user, password, ctx.new_session_location, mounted, nullptr,
                                              serverShare, -1);
    ctx.b_mount_sessionlocation_flag = mounted;
    if (mounted) {
        ctx.cleanup.Push(CleanupStep::DestinationMount, [&ctx](int&) {
            if (zelsvc_enabled()) {
                _cswrap_UmountSessionLocation(ZELSVC_AT, ctx.new_session_location);
            } else {
                UmountSessionLocation(ctx.new_session_location);
            }
            ctx.b_mount_sessionlocation_flag = false;
        });
    }
    if (rc != 0) {
        ZEL_LOG(0, "%s: Mount the session location [%s] failed.\n", __func__, location);
        const char* host = param.target.hostname;
        if (rc == 2023) {
            WriteActivityMessage(LOG_TYPE_ERROR, 2023, "TARGET_DIRECTORY_NOT_EXIST", location, host);
        } else if (rc != 28) {
            WriteActivityMessage(LOG_TYPE_ERROR, 3000, "MOUNT_RESULT_FAIL_TXT", location, host);
        }
        return ctx.Fail(-1);
    }
    ctx.mount_session_success = true;
    return true;
}

bool ConnectEngine(JobContext& ctx) {
    st_param& param = g_backupvol_param;
    // Whatever the block holds when its making fails is freed too.
    ctx.cleanup.Push(CleanupStep::OptionBlock, [&ctx](int&) { free_zel_option(&ctx.opt); });
    const int made = create_zel_option(ctx.new_session_location, &ctx.opt, &ctx.trov_format_flag);
    // The block's format is known even when its making failed.
    RemoveBandwidthPolicyAtCleanup(ctx);
    if (made != 0) return ctx.Fail(-1);

    const st_node_base_info& server = param.zel.server_info;
    const int rc = ZELConnectEx(server.hostname, server.port, server.username, server.passwd, &ctx.handle,
                                EngineOptionBlock(ctx.opt, ctx.trov_format_flag));
    if (rc != 0) {
        ZEL_LOG(3, "ZELConnect Failed! Error=%d!\n", rc);
        if (ctx.opt.formatType == ZEL_RPS_F) {
            WriteActivityMessage(LOG_TYPE_ERROR, 2037, "RPS_SERVER_CONNECT_FAILED", server.hostname);
        }
        ctx.handle = nullptr;
        return ctx.Fail(-1);
    }
    ctx.cleanup.Push(CleanupStep::EngineConnection, [&ctx](int&) {
        ZELDisconnect(ctx.handle);
        ctx.handle = nullptr;
    });
    if (ctx.mount_session_success) {
        if (const int root = ZELSetRootPath(ctx.handle, ctx.new_session_location)) return ctx.Fail(root);
    }
    // The job's directories on the destination are walked from here.
    SetDestinationRoot(ctx.handle->rootPath);
    return true;
}

bool LockDestination(JobContext& ctx) {
    ctx.RecoveryPoint = ZELRecoveryPointDef{};
    if (!IsServerFormat(ctx)) return true;
    AppendNodeUuid(ctx.node);
    std::string nodeDirectory;
    if (ComposeNodeDirectory(ctx, nodeDirectory) != 0) return ctx.Fail(-1);
    // A directory of ours: whatever else is at its name is set aside.
    DestinationDir made;
    if (const int err = made.Open(nodeDirectory, true)) {
        ZEL_LOG(0, "%s: cannot make the node directory %s: %s(%d).\n", __func__, nodeDirectory.c_str(),
                strerror(err), err);
    }

    WRITING_LCK_INFO holder{};
    holder.dwProcess = static_cast<UINT32>(getpid());
    holder.dwJobType = 0;
    const std::string host = FieldText(g_backupvol_param.target.hostname);
    convert("UTF-8", "UTF-16LE", host.c_str(), host.size() + 1, holder.szNode, sizeof holder.szNode - 2);
    const int rc = QZWritingDestinationBegin(nodeDirectory.c_str(), &ctx.newLockHandle, &holder);
    if (rc == 0) return true;
    const std::string node = HolderNode(holder);
    ZEL_LOG(0,
            "%s: Failed to add backup writting lock for destination %s, it was locked by job type [%d] process [%d] "
            "node [%s].\n",
            __func__, nodeDirectory.c_str(), static_cast<int>(holder.dwJobType), static_cast<int>(holder.dwProcess),
            node.c_str());
    if (holder.dwProcess != 0) {
        WriteActivityMessage(LOG_TYPE_ERROR, 2047, "BACKUP_WRITTING_LOCK_LOCKED_BY_JOB",
                             static_cast<int>(holder.dwProcess), node);
    } else {
        WriteActivityMessage(LOG_TYPE_ERROR, 2046, "BACKUP_WRITTING_LOCK_FAILED");
    }
    return ctx.Fail(rc);
}

bool ClearLeftoverSnapshotMounts(JobContext& ctx) {
    std::map<std::string, std::string> snapshots;
    std::vector<std::string> hidden;
    const int found =
        CheckMountedSnapshotDevice(ctx.ssdb_prefix.c_str(), TROVBACKUPVOL_HIDDEN_MOUNT_DIR, snapshots, hidden);
    if (found < 0) ZEL_LOG(0, "%s: cannot look for left-over snapshot mounts: %d.\n", __func__, found);
    if (found <= 0) return true;
    if (const int left = UnmountSnapshotDevice(snapshots, hidden)) return ctx.Fail(left);
    return true;
}
