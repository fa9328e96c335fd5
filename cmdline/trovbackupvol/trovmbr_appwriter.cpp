// Running the database hooks of a volume.
#include "trovmbr_appwriter.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "command.h"
#include "zeldirs.h"
#include "zellog.h"

namespace {

const char kSyncHook[] = "trovsyndb.sh";
const char kUnsyncHook[] = "trovunsyndb.sh";

// The directory of the hooks; empty when it cannot be found.
std::string HookDir() {
    const char* configured = GetSynDBToolDir();
    if (configured && *configured) return configured;
    char dir[4096] = {};
    return GetProcessModulePath(dir, sizeof dir) ? std::string(dir) : std::string();
}

int RunHook(const char* caller, const char* hook, const char* volume_name, const char* job_script) {
    if (!volume_name || !job_script) return -1;
    const std::string dir = HookDir();
    if (dir.empty()) {
        ZEL_LOG(0, "%s: the directory of the hooks is unknown.\n", caller);
        return -1;
    }
    const std::string script = dir + "/" + hook;
    struct stat st;
    if (stat(script.c_str(), &st) != 0) {
        ZEL_LOG(3, "%s: command [%s] not exist, ignore!\n", caller, script.c_str());
        return 0;
    }
    const std::vector<std::string> argv{script, volume_name, job_script};
    if (RunProgram(argv) != 0) {
        ZEL_LOG(3, "%s: Execute command [%s] failed!\n", caller, CommandText(argv).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

app_writer::app_writer(const char* volume_name, const char* job_script)
    : m_volume_name(volume_name ? volume_name : ""), m_job_script(job_script ? job_script : "") {}

int app_writer::syn() { return run_syn_db_tool(m_volume_name.c_str(), m_job_script.c_str()); }

int app_writer::unsyn() { return run_unsyn_db_tool(m_volume_name.c_str(), m_job_script.c_str()); }

int app_writer::run_syn_db_tool(const char* volume_name, const char* job_script) {
    return RunHook(__func__, kSyncHook, volume_name, job_script);
}

int app_writer::run_unsyn_db_tool(const char* volume_name, const char* job_script) {
    return RunHook(__func__, kUnsyncHook, volume_name, job_script);
}
