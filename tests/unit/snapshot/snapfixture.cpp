#include "snapfixture.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "snapshot.h"
#include "trovbackupvol.h"
#include "zellog.h"
#include "zelmsgres.h"

namespace snapfixture {

std::string Sandbox::DebugLog() const { return trovtest::ReadFile(dir + "/debug.log"); }
std::string Sandbox::ActivityLog() const { return trovtest::ReadFile(dir + "/logs/linuxtrovactivity.log"); }
std::string Sandbox::AgentTrace() const { return trovtest::ReadFile(dir + "/agent/trovagent.trace"); }
void Sandbox::AgentSwitches(const std::string& conf) const { trovtest::WriteFile(dir + "/agent/trovagent.conf", conf); }

std::string Sandbox::BlockNode(const std::string& name, unsigned major_no, unsigned minor_no) const {
    std::string path = "/dev/" + name;
    // Removing any node of that name first lets a test reuse a name with other device numbers.
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFBLK | 0600, makedev(major_no, minor_no)) != 0) return {};
    return path;
}

namespace {

// A tmpfs over /dev with the few nodes the programs need.
bool PrivateDev() {
    // Inside the new mount namespace this hides the host's /dev, so the nodes that tests make
    // never reach it.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return false;
    return mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0 &&
           mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5)) == 0 &&
           mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)) == 0;
}

}  // namespace

int InSandbox(const trovtest::TempDir& tmp, const std::function<int(Sandbox&)>& body) {
    return trovtest::RunInNamespaces(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID, [&]() -> int {
        // The exit codes 90, 91 and 92 tell which setup step failed; any nonzero code fails the
        // test.
        if (!PrivateDev()) return 90;
        Sandbox box;
        box.dir = tmp.path();
        box.cow = box.dir + "/cow";
        if (mkdir(box.cow.c_str(), 0700) != 0 || mkdir((box.dir + "/agent").c_str(), 0700) != 0 ||
            mkdir((box.dir + "/logs").c_str(), 0700) != 0)
            return 91;
        setenv("TROVAGENT_STANDIN_DIR", (box.dir + "/agent").c_str(), 1);
        setenv("TARGET_WORK_DIR", box.dir.c_str(), 1);
        const std::string kit = trovtest::BuildDir() + "/linux-trov-client";
        if (trovtest::Sh("'" + kit + "/trovagent' start >/dev/null 2>&1") != 0) return 92;
        ParseLogResourceFile((kit + "/nls/C/linuxtrov.po").c_str(), g_contentmap);
        CloseLogFile();
        ZELInitLogger((box.dir + "/debug.log").c_str(), 6);
        g_device_inited_map.clear();
        cow_cache_host_devno = ~0ULL;
        // The daemon cannot answer the namespace's first process.
        return trovtest::RunInChild([&] { return body(box); });
    });
}

}  // namespace snapfixture
