// What the system-information script does for the job: the node's
// identity, the boot-recovery information and the udev rules.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "hostops.h"
#include "zeldirs.h"
#include "zelencrypt.h"
#include "zellog.h"

namespace {

const char kSysinfoScript[] = "trovsysinfo.pl";
const char kNodeUuidKey[] = "NODE_UUID=";
// The text hashed into the node UUID holds at most this many characters.
constexpr size_t kNodeTextMax = 1022;

// The script in the program's own directory; empty when that is unknown.
std::string ScriptBesideProgram() {
    char dir[4096] = {};
    if (!GetProcessModulePath(dir, sizeof dir)) return {};
    return std::string(dir) + "/" + kSysinfoScript;
}

// Runs the script of the program's directory with args; 0 or -1.
int RunSysinfo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ScriptBesideProgram()};
    if (argv[0].empty()) {
        ZEL_LOG(0, "%s: the program's directory is unknown.\n", __func__);
        return -1;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    if (RunProgram(argv) != 0) {
        ZEL_LOG(3, "Execute command [%s] failed!\n", CommandText(argv).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int get_node_uuid(const char* nodeName, char* pBuffer, int bufferSize) {
    if (!nodeName || !pBuffer || bufferSize == 0) return 0;
    std::string output;
    const int rc = RunProgram({kSysinfoScript, "-volume"}, false, &output);
    if (rc == 127) ZEL_LOG(0, "%s: cannot run %s (%d).\n", __func__, kSysinfoScript, rc);

    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t key = line.find(kNodeUuidKey);
        if (key == std::string::npos) continue;
        const std::string value = line.substr(key + strlen(kNodeUuidKey));
        if (value.empty()) {
            ZEL_LOG(0, "%s: failed to get node UUID.\n", __func__);
            return -1;
        }
        std::string text = std::string(nodeName) + "[" + value + "]";
        if (text.size() > kNodeTextMax) text.resize(kNodeTextMax);
        return GenerateNodeUUID(text.c_str(), pBuffer, bufferSize);
    }
    return -1;
}

int collect_bmr_info(const char* target_path, const char* jobscript) {
    std::vector<std::string> args{std::string("-d=") + (target_path ? target_path : "")};
    if (jobscript && *jobscript) {
        args.push_back("--jobscript");
        args.push_back(jobscript);
    }
    return RunSysinfo(args);
}

int udevrules_operation(const char* oper) {
    if (!oper) return -1;
    return RunSysinfo({std::string("-udev=") + oper});
}
