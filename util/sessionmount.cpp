// Session-location mounting: a local directory, an NFS export, a CIFS share
// or an S3-backed store made usable as a directory of this machine, proven
// writable, and taken down again.

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "trovcpp/mount.h"
#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zelmount.h"
#include "zeltext.h"
#include "zeluuid.h"

namespace {

using trov::mnt::SafeCommandArgument;

const size_t kPathBuffer = 4096;
const int kCloudLocationType = 6;
const int kWriteTestAttempts = 5;
const unsigned kWriteTestPause = 2;

enum class LocationKind { Nfs, Cifs, S3, Local };

LocationKind ChooseKind(const char* location, int type) {
    if (strchr(location, ':') && type != kCloudLocationType) return LocationKind::Nfs;
    if (type == kCloudLocationType) return LocationKind::S3;
    if (strncmp(location, "//", 2) == 0) return LocationKind::Cifs;
    return LocationKind::Local;
}

// Calls visit for every entry of the system's mount table; false when the
// table cannot be opened.
template <typename Visit>
bool ForEachMountEntry(Visit visit) {
    const char* table = "/etc/mtab";
    trov::mnt::UniqueMntTable mtab(setmntent(table, "r"));
    if (!mtab) {
        ZEL_LOG(3, "Failed to open mount table [%s]: [%d]\n", table, errno);
        return false;
    }
    struct mntent entry;
    std::vector<char> strings(trov::mnt::kMountEntryBuffer);
    while (getmntent_r(mtab.get(), &entry, strings.data(), (int)strings.size())) {
        trov::mnt::LogMountEntry(5, &entry);
        if (!visit(entry)) break;
    }
    return true;
}

std::string Trimmed(const char* text) {
    std::string copy = text;
    trim_slash(copy.data());
    return copy.c_str();
}

// The inputs that reach a mount program or an option list are checked
// before anything is created or run.
bool CheckInputs(const char* location, const std::string& mountPoint, LocationKind kind, const char* user) {
    if (!*location || strlen(location) >= kPathBuffer || trov::mnt::HasControlChars(location)) {
        ZEL_LOG(0, "%s: The session location is empty, too long or holds control characters.\n",
                "MountSessionLocation");
        return false;
    }
    if (!SafeCommandArgument(mountPoint.c_str()) || mountPoint.size() >= kPathBuffer) {
        ZEL_LOG(0, "%s: Mount point [%s] is not acceptable.\n", "MountSessionLocation", mountPoint.c_str());
        return false;
    }
    if (kind == LocationKind::Local) return true;
    if (!SafeCommandArgument(location)) {
        ZEL_LOG(0, "%s: Session location [%s] must not begin with '-'.\n", "MountSessionLocation", location);
        return false;
    }
    if (kind == LocationKind::Nfs) return true;
    trov::mnt::CifsOptionInput in;
    in.port = getenv("TROV_SMBD_PORT");
    in.userName = user;
    in.extra = getenv("TROV_MOUNTOPTION");
    std::string options, reason;
    if (!trov::mnt::BuildCifsOptions(in, options, reason)) {
        ZEL_LOG(0, "%s: The %s for session location %s holds ',' or a control character.\n",
                "MountSessionLocation", reason.c_str(), location);
        return false;
    }
    return true;
}

int MountNfs(const char* location, const std::string& mountPoint) {
    std::vector<std::string> argv = trov::mnt::NfsMountArgv(location, mountPoint, __should_hide_mount_entry == 1,
                                                            getenv("TROV_MOUNTOPTION"));
    return trov::mnt::RunMountProgram(argv, "", true);
}

int MountCifsOrS3(LocationKind kind, const char* location, const std::string& mountPoint, const char* user,
                  const char* password, bool isRpsShare) {
    int mainv = 0, subv = 0, patchv = 0;
    if (GetKernelVersion(&mainv, &subv, &patchv) != 0) {
        ZEL_LOG(0, "Get kernel version failed.\n");
        return -1;
    }
    trov::mnt::CifsOptionInput in;
    in.restore = IsPerformingRestore();
    in.olderKernel = mainv < 3 || (mainv == 3 && subv < 7);
    in.port = getenv("TROV_SMBD_PORT");
    in.rpsShare = isRpsShare;
    in.userName = user;
    in.extra = getenv("TROV_MOUNTOPTION");

    trov::mnt::CifsMount m;
    std::string reason;
    if (!trov::mnt::BuildCifsOptions(in, m.options, reason)) return -1;  // checked before
    m.program = kind == LocationKind::S3 ? "mount.s3" : "mount.cifs";
    m.location = location;
    m.mountPoint = mountPoint;
    m.hide = __should_hide_mount_entry == 1 && kind == LocationKind::Cifs;
    m.olderKernel = in.olderKernel;
    m.password = password ? password : "";
    ZEL_LOG(3, "Cifs mount option:%s\n", m.options.c_str());
    return trov::mnt::RunCifsLadder(m, [](const std::vector<std::string>& argv, const std::string& input) {
        return trov::mnt::RunMountProgram(argv, input, true);
    });
}

// Creates the directory of a local location; 0, 2023 or CreateDirectory's
// result.
int PrepareLocal(const char* location, char* newMountPoint) {
    std::string parent = trov::mnt::LocalParentDirectory(location);
    if (!parent.empty() && !CheckFileProperty(parent.c_str(), FILE_DIRECTORY, 0)) {
        ZEL_LOG(0, "Session location parent directory %s doesn't exist.\n", parent.c_str());
        return 2023;
    }
    exstrncpy(newMountPoint, location, kPathBuffer);
    return CreateDirectory(newMountPoint);
}

std::string WriteTestPath(const char* mountPoint) {
    GUID guid;
    char text[64] = {};
    std::string name = "testtrovwritepermission";
    if (genGUID(guid) == 0 && strGUID(guid, text, sizeof text) == 0) name = text;
    return std::string(mountPoint) + "/." + name;
}

// Creates and removes a test file; 0, or the error number of the last of
// the attempts.
int WriteTest(const char* mountPoint) {
    std::string path = WriteTestPath(mountPoint);
    int err = 0;
    for (int attempt = 0; attempt < kWriteTestAttempts; ++attempt) {
        trov::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (fd) {
            fd.reset();
            unlink(path.c_str());
            ZEL_LOG(4, "Remove test file: %s\n", path.c_str());
            return 0;
        }
        err = errno;
        sleep(kWriteTestPause);
    }
    return err;
}

}  // namespace

namespace trov::mnt {

std::string LocalParentDirectory(const std::string& location) {
    std::string parent = location;
    for (;;) {
        size_t slash = parent.rfind('/');
        if (slash == std::string::npos) break;
        bool wasLast = slash + 1 == parent.size();
        parent.resize(slash);
        if (!wasLast) break;
    }
    return parent;
}

}  // namespace trov::mnt

extern "C" {

int GetSessionLocationType(const char* sessLocation) {
    if (sessLocation && strchr(sessLocation, ':')) return 1;
    if (sessLocation && strncmp(sessLocation, "//", 2) == 0) return 2;
    return 3;
}

int UmountSessionLocation(const char* mountPoint) {
    if (!SafeCommandArgument(mountPoint)) {
        ZEL_LOG(0, "%s: Mount point [%s] is not acceptable.\n", __func__, mountPoint ? mountPoint : "");
        return -1;
    }
    int status = trov::mnt::RunMountProgram({"umount", mountPoint}, "", true);
    if (status != 0) {
        status = trov::mnt::RunMountProgram({"umount", "-fl", mountPoint}, "", false);
        if (status != 0) ZEL_LOG(0, "%s: Umount session location from %s failed:%d\n", __func__, mountPoint, status);
    }
    return status;
}

int checkSessionMntExist(char* sessLocation, char* mountPoint) {
    if (!sessLocation || !mountPoint) return 0;
    trim_slash(sessLocation);
    trim_slash(mountPoint);
    bool found = false;
    ForEachMountEntry([&](const struct mntent& e) {
        found = Trimmed(e.mnt_fsname) == sessLocation && Trimmed(e.mnt_dir) == mountPoint;
        return !found;
    });
    return found ? 1 : 0;
}

int checkSessionMntExistEx(char* sessLocation, char* mountPoint, const char* recoveryPoint) {
    if (!sessLocation || !mountPoint) return 0;
    if (recoveryPoint && *recoveryPoint) {
        char path[kPathBuffer];
        int n = snprintf(path, sizeof path, "%s/%s", mountPoint, recoveryPoint);
        struct stat st;
        if (n > 0 && (size_t)n < sizeof path && stat(path, &st) == 0) {
            ZEL_LOG(3, "The recoverypoint %s exists.\n", path);
            return 1;
        }
    }
    if (!checkSessionMntExist(sessLocation, mountPoint)) return 0;
    int status = UmountSessionLocation(mountPoint);
    ZEL_LOG(3, "%s: Umount existing mount point %s(%d).\n", __func__, mountPoint, status);
    return status != 0 ? 1 : 0;
}

int umountLocation(const char* sessLocation, const char* mountPoint) {
    if (!sessLocation || !mountPoint) return -1;
    // Collected first: unmounting changes the table being read.
    std::vector<std::string> targets;
    bool opened = ForEachMountEntry([&](const struct mntent& e) {
        if (strcasecmp(e.mnt_fsname, sessLocation) == 0 && strcasecmp(e.mnt_dir, mountPoint) == 0) {
            targets.push_back(e.mnt_dir);
        }
        return true;
    });
    if (!opened) return -1;
    for (const std::string& target : targets) {
        if (SafeCommandArgument(target.c_str())) trov::mnt::RunMountProgram({"umount", target}, "", true);
    }
    return 0;
}

}  // extern "C"

int MountSessionLocation(const char* sessLocation, const char* sessLocationUserName, const char* sessLocationPasswd,
                         char* newMountPoint, bool& realMountFlag, const char* recoveryPoint, bool isRpsShare,
                         int sessLocationType) {
    realMountFlag = false;
    if (!sessLocation || !newMountPoint) {
        ZEL_LOG(3, "Invalid session location input parameter.\n");
        return -1;
    }
    LocationKind kind = ChooseKind(sessLocation, sessLocationType);
    std::string mountPoint = *newMountPoint ? std::string(newMountPoint, strnlen(newMountPoint, kPathBuffer))
                                            : std::string(GetZelRootDir());
    if (!CheckInputs(sessLocation, mountPoint, kind, sessLocationUserName)) return -1;
    if (!*newMountPoint) exstrncpy(newMountPoint, mountPoint.c_str(), kPathBuffer);
    int rc = CreateDirectory(mountPoint.c_str());
    if (rc != 0) return rc;

    ZEL_LOG(3, "Process and check session location %s, type is %s\n", sessLocation,
            sessLocationType >= kCloudLocationType ? "cloud" : "local");

    if (kind == LocationKind::Local) {
        rc = PrepareLocal(sessLocation, newMountPoint);
        if (rc != 0) return rc;
    } else {
        std::string location = sessLocation;
        std::string point = mountPoint;
        if (checkSessionMntExistEx(location.data(), point.data(), recoveryPoint) == 1) {
            ZEL_LOG(0, "Mount %s on %s exists.\n", sessLocation, mountPoint.c_str());
        } else {
            int mounted = kind == LocationKind::Nfs
                              ? MountNfs(sessLocation, mountPoint)
                              : MountCifsOrS3(kind, sessLocation, mountPoint, sessLocationUserName,
                                              sessLocationPasswd, isRpsShare);
            if (mounted != 0) return mounted;
            realMountFlag = true;
        }
    }

    int err = WriteTest(newMountPoint);
    if (err == 0) return 0;
    ZEL_LOG(0, "Session location %s has no write permission: %s[%d].\n", sessLocation, strerror(err), err);
    if (realMountFlag) {
        UmountSessionLocation(newMountPoint);
        realMountFlag = false;
    }
    return err == EACCES ? 2015 : err;
}
