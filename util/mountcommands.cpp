// The mount programs of session locations: their argument vectors, the
// CIFS/S3 option text and its retry ladder, the kernel-version rule, and
// running them without a shell.

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "trovcpp/mount.h"
#include "trovcpp/process.h"
#include "zellog.h"
#include "zelmount.h"

namespace {

// Builds the command text for the log only; arguments are joined with single spaces and are not
// quoted.
std::string JoinArgv(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// Splits "DOMAIN/user" or "DOMAIN\user" at the last separator ('/' first);
// without one, or with it in front, the domain is empty.
void SplitUserName(const std::string& name, std::string& domain, std::string& user) {
    // Example: "CORP\sub/alice" is split at the '/', giving domain "CORP\sub" and user "alice",
    // while "/alice" has its separator at position 0 and stays whole as the user.
    size_t sep = name.rfind('/');
    if (sep == std::string::npos) sep = name.rfind('\\');
    if (sep == std::string::npos || sep == 0) {
        domain.clear();
        user = name;
        return;
    }
    domain = name.substr(0, sep);
    user = name.substr(sep + 1);
}

}  // namespace

namespace trov::mnt {

bool HasControlChars(const char* text) {
    // A null text counts as having no control characters.
    for (const char* p = text; p && *p; ++p) {
        if (iscntrl((unsigned char)*p)) return true;
    }
    return false;
}

bool SafeCommandArgument(const char* text) {
    // A leading '-' is refused so the mount program cannot read the value as one of its own
    // options.
    return text && *text && *text != '-' && !HasControlChars(text);
}

// A comma would start a new entry in the comma-separated -o list, so it is refused; an empty value
// is allowed.
bool SafeOptionValue(const char* text) { return text && !strchr(text, ',') && !HasControlChars(text); }

int ParseKernelRelease(const char* release, int* mainv, int* subv, int* patchv) {
    *mainv = *subv = *patchv = 0;
    // At least the major and minor numbers must parse, and each field reads at most two digits:
    // "5.10.0-rc" gives 5, 10, 0, and "5.10" gives 5, 10, 0 with the patch left at zero.
    if (!release || sscanf(release, "%2d.%2d.%2d", mainv, subv, patchv) < 2) return -1;
    return 0;
}

int RunMountProgram(const std::vector<std::string>& argv, const std::string& input, bool logCommand) {
    RunOptions options;
    options.input = input;
    options.captureOutput = true;
    options.captureStderr = true;
    options.maxOutput = 65536;
    RunResult run;
    {
        DefaultSigchld defaultSigchld;
        run = RunProcess(argv, options);
    }
    // -1 when the program never started; otherwise the launch error if one is set, else the wait
    // status mapped by MapWaitStatus.
    int result = !run.started ? -1 : run.error ? run.error : MapWaitStatus(run.rawStatus);
    if (logCommand) ZEL_LOG(3, "Execute command [%s] result: %d.\n", JoinArgv(argv).c_str(), result);
    // The logged output holds at most maxOutput bytes of stdout and stderr together.
    if (!run.output.empty()) ZEL_LOG(3, "%s: output: %s\n", argv[0].c_str(), run.output.c_str());
    return result;
}

// Example: a backup on a newer kernel with port "445" and user "CORP/alice" gives
// "rw,cache=none,port=445,domainname=CORP,username=alice". On failure, reason names the refused
// field and options holds the text built so far.
bool BuildCifsOptions(const CifsOptionInput& in, std::string& options, std::string& reason) {
    if (in.restore) {
        options = "rw";
    } else {
        options = in.olderKernel ? "rw,directio" : "rw,cache=none";
    }
    if (in.port) {
        if (!SafeOptionValue(in.port)) {
            reason = "port";
            return false;
        }
        options += ",port=";
        options += in.port;
    }
    if (in.rpsShare) options += ",nocase";
    if (in.userName && *in.userName) {
        std::string domain, user;
        SplitUserName(in.userName, domain, user);
        if (!SafeOptionValue(domain.c_str())) {
            reason = "domain";
            return false;
        }
        if (!SafeOptionValue(user.c_str())) {
            reason = "user";
            return false;
        }
        options += ",domainname=" + domain + ",username=" + user;
    }
    // extra may hold several comma-separated options, so only control characters are refused here.
    if (in.extra) {
        if (HasControlChars(in.extra)) {
            reason = "mount option";
            return false;
        }
        options += ",";
        options += in.extra;
    }
    return true;
}

// Tries the caller's options first. If that fails, and they do not already name sec=, it tries
// sec=ntlmssp, then (unless the kernel is older) vers=2.1, then both. The password goes to the
// runner as its input, never into argv.
int RunCifsLadder(const CifsMount& m, const MountRunner& run) {
    auto attempt = [&](const std::string& options) {
        std::vector<std::string> argv = {m.program, m.location, m.mountPoint};
        if (m.hide) argv.push_back("-n");
        argv.push_back("-o");
        argv.push_back(options);
        return run(argv, m.password);
    };
    auto retry = [&](const std::string& options) {
        ZEL_LOG(3, "Try cifs mount option:%s\n", options.c_str());
        return attempt(options);
    };
    auto fail = [&](int status) {
        ZEL_LOG(3, "Fail to mount session location %s\n", m.location.c_str());
        return status;
    };

    int status = attempt(m.options);
    if (status == 0 || strcasestr(m.options.c_str(), "sec=")) return status;
    // Every retry starts again from the first attempt's options, so that
    // options of the user are never cut away.
    status = retry(m.options + ",sec=ntlmssp");
    if (status == 0) return 0;
    if (m.olderKernel) return fail(status);
    status = retry(m.options + ",vers=2.1");
    if (status == 0) return 0;
    status = retry(m.options + ",sec=ntlmssp,vers=2.1");
    return status == 0 ? 0 : fail(status);
}

std::vector<std::string> NfsMountArgv(const std::string& location, const std::string& mountPoint, bool hide,
                                      const char* extra) {
    // The order is mount, then -n when hiding, then location, mountPoint, -w, and optionally -o
    // with extra.
    std::vector<std::string> argv = {"mount"};
    if (hide) argv.push_back("-n");
    argv.insert(argv.end(), {location, mountPoint, "-w"});
    if (extra) argv.insert(argv.end(), {"-o", extra});
    return argv;
}

}  // namespace trov::mnt

extern "C" int GetKernelVersion(int* mainv, int* subv, int* patchv) {
    if (!mainv || !subv || !patchv) return -1;
    struct utsname name;
    if (uname(&name) != 0) {
        ZEL_LOG(0, "Get kernel version failed:%s(%d)\n", strerror(errno), errno);
        return -1;
    }
    // Succeeds whenever the major and minor numbers parse, even if no patch number is present.
    if (trov::mnt::ParseKernelRelease(name.release, mainv, subv, patchv) != 0) {
        ZEL_LOG(0, "Get kernel version failed:%s(%d)\n", name.release, EINVAL);
        return -1;
    }
    ZEL_LOG(4, "main version=%d, sub version=%d, patch version=%d\n", *mainv, *subv, *patchv);
    return 0;
}
