// Test driver for the session-location mounting: calls the library's
// functions from the command line, so that tests can run them under the name
// of the backup program or of another program, and with fewer privileges.
//
//   sessmount_call [--hide] [--no-dac] mount LOCATION USER PASSWORD MOUNTPOINT RPS TYPE [RECOVERYPOINT]
//   sessmount_call umount MOUNTPOINT
//   sessmount_call umountlocation LOCATION MOUNTPOINT
//   sessmount_call cloud LOCATION USER PASSWORD
//
// "-" stands for a null text. Prints "rc=N mounted=0|1 mountpoint=TEXT" and
// then, for cloud, one "key=value" line per collected pair. The debug log
// goes to $SESSMOUNT_LOG at level 5.
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "zelcontent.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelutil.h"

namespace {

const char* Arg(const char* text) { return strcmp(text, "-") == 0 ? nullptr : text; }

// Drops the capabilities that let root write where the modes forbid it.
bool DropDacOverride() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    return syscall(SYS_capset, &header, data) == 0;
}

int Usage() {
    fprintf(stderr, "usage: see sessmount_call.cpp\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = getenv("SESSMOUNT_LOG")) ZELInitLogger(log, 5);
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (strcmp(argv[i], "--hide") == 0) {
            if (SetHideMountEntry() != 0) return 3;
        } else if (strcmp(argv[i], "--no-dac") == 0) {
            if (!DropDacOverride()) return 4;
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    std::string what = argv[i++];
    int rest = argc - i;
    char** a = argv + i;
    if (what == "mount" && (rest == 6 || rest == 7)) {
        char mountPoint[4096] = {};
        snprintf(mountPoint, sizeof mountPoint, "%s", a[3]);
        bool mounted = true;
        int rc = MountSessionLocation(Arg(a[0]), Arg(a[1]), Arg(a[2]), mountPoint, mounted,
                                      rest == 7 ? Arg(a[6]) : nullptr, atoi(a[4]) != 0, atoi(a[5]));
        printf("rc=%d mounted=%d mountpoint=%s\n", rc, mounted ? 1 : 0, mountPoint);
    } else if (what == "umount" && rest == 1) {
        printf("rc=%d mounted=0 mountpoint=\n", UmountSessionLocation(Arg(a[0])));
    } else if (what == "umountlocation" && rest == 2) {
        printf("rc=%d mounted=0 mountpoint=\n", umountLocation(Arg(a[0]), Arg(a[1])));
    } else if (what == "cloud" && rest == 3) {
        pst_param param = MallocParamResource();
        if (!param) return 5;
        memset(param, 0, sizeof *param);
        snprintf(param->session.session_location, sizeof param->session.session_location, "%s", a[0]);
        snprintf(param->session.session_location_username, sizeof param->session.session_location_username, "%s",
                 a[1]);
        snprintf(param->session.session_location_passwd, sizeof param->session.session_location_passwd, "%s", a[2]);
        ContentDef facts = {{"region", "kept"}};
        int rc = MountCloudStorage(param, facts);
        printf("rc=%d mounted=0 mountpoint=\n", rc);
        for (const auto& [key, value] : facts) printf("%s=%s\n", key.c_str(), value.c_str());
        FreeParamResource(param);
        free(param);
    } else {
        return Usage();
    }
    return 0;
}
