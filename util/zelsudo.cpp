// The `sudo` front ends: commands through `sudo` on a pseudo-terminal, the
// `su`-or-`sudo` choice, and the check that an account can become root.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "zelcmd.h"
#include "zeldirs.h"
#include "zellog.h"
#include "zelprivexec.h"
#include "zeltext.h"

namespace {

constexpr const char kSudoPath[] = "/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin";

// Confirms that sudo grants root rights without a password.
bool SudoWithoutPassword() {
    char* argv[] = {const_cast<char*>("sudo"), const_cast<char*>("-n"), const_cast<char*>("true"), nullptr};
    return ExecuteCmdInteractively(argv, nullptr, 1, 15, nullptr, 0) == 0;
}

}  // namespace

extern "C" {

int SudoExecuteCmdEx(const char* pwd, const char* cmd, int block, int mytimeout, char* output, int outputSize) {
    static const char* fn = "SudoExecuteCmdEx";
    if (ExecuteCmd("which sudo >/dev/null 2>&1") != 0) return 127;
    std::vector<std::string> args = {"sudo"};
    if (cmd) {
        args.push_back("-E");
        const char* kit = GetEnvLdLibraryPath();
        struct stat st;
        if (!kit || stat(kit, &st) != 0) {
            args.push_back(std::string("PATH=") + kSudoPath);
        } else {
            if (const char* ld = getenv("LD_LIBRARY_PATH")) args.push_back(std::string("LD_LIBRARY_PATH=") + ld);
            if (const char* path = getenv("PATH")) args.push_back(std::string("PATH=") + path + ":" + kSudoPath);
        }
        args.insert(args.end(), {"sh", "-c", cmd});
        ZEL_LOG(3, "%s: arg[1] %s, arg[2] %s, arg[3] %s, arg[4]=%s.\n", fn, args[1].c_str(), args[2].c_str(),
                args[3].c_str(), args.size() > 4 ? args[4].c_str() : "");
        ZEL_LOG(3, "%s: execute command (%s)\n", fn, cmd);
    } else {
        args.push_back("-v");
        ZEL_LOG(3, "%s: execute command (%s)\n", fn, "sudo -v");
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ExecuteCmdInteractively(argv.data(), pwd, block, mytimeout, output, outputSize);
}

int SuperExecuteCmd(const char* user, const char* pwd, const char* cmd, int block, char* output,
                    int outputSize) {
    if (user && *user) return SuperExecuteCmdEx(user, pwd, cmd, block, -1, output, outputSize);
    return SudoExecuteCmdEx(pwd, cmd, block, -1, output, outputSize);
}

}  // extern "C"

int CheckRootUser(const char* user, const char* pwd, int& uid) {
    static const char* fn = "CheckRootUser";
    if (user && *user) {
        char buf[128] = {};
        int rc = SuperExecuteCmdEx(user, pwd, "id -u", 1, 15, buf, sizeof buf);
        if (rc != 0) return rc;
        if (!isdigitstring(buf) || strlen(buf) > 10) {
            ZEL_LOG(0, "%s: error for returned messages: %s.\n", fn, buf);
            return -2;
        }
        uid = (int)strtoul(buf, nullptr, 10);
        return 0;
    }
    int rc = SudoExecuteCmdEx(pwd, nullptr, 1, 15, nullptr, 0);
    if (rc == 0) {
        uid = 0;
        return 0;
    }
    if (rc == 127) return rc;
    // Some sudo versions ask `sudo -v` for a password even where the rules
    // need none: without a password, trust only a confirmed passwordless sudo.
    if ((!pwd || !*pwd) && SudoWithoutPassword()) {
        ZEL_LOG(0, "%s: sudo -v failed but treat it succeed on redhat 7 or above.\n", fn);
        uid = 0;
        return 0;
    }
    ZEL_LOG(0, "%s: sudo -v failed (%d).\n", fn, rc);
    return rc;
}
