// Asking the S3 mount tool for the facts of a cloud location without
// mounting it.

#include <string.h>

#include <new>
#include <sstream>
#include <string>

#include "trovcpp/mount.h"
#include "trovcpp/process.h"
#include "zellog.h"
#include "zelmount.h"
#include "zelutil.h"

namespace {

const size_t kToolOutput = 4 * 1024 * 1024;

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

void CollectKeyValues(const std::string& output, ContentDef& contentmap) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        contentmap.emplace(key, value);
        ZEL_LOG(5, "Key:Value %s=%s\n", key.c_str(), value.c_str());
    }
}

}  // namespace

int MountCloudStorage(struct _tag_st_param* pparam, ContentDef& contentmap) {
    if (!pparam) return -1;
    std::string location = FieldText(pparam->session.session_location);
    std::string user = FieldText(pparam->session.session_location_username);
    if (!trov::mnt::SafeCommandArgument(location.c_str()) || !trov::mnt::SafeOptionValue(user.c_str())) {
        ZEL_LOG(0, "%s: Session location [%s] or its user holds characters that are not allowed.\n", __func__,
                location.c_str());
        return -1;
    }
    trov::RunOptions options;
    options.input = FieldText(pparam->session.session_location_passwd);
    options.captureOutput = true;
    options.maxOutput = kToolOutput - 1;
    trov::RunResult run;
    try {
        trov::DefaultSigchld defaultSigchld;
        run = trov::RunProcess({"mount.s3", location, "/mnt/", "-o", "username=" + user + ",not_mount_cifs"},
                               options);
    } catch (const std::bad_alloc&) {
        ZEL_LOG(0, "Malloc memory for buffer failed.\n");
        return 1;
    }
    CollectKeyValues(run.output, contentmap);
    if (!run.started) return -1;
    return run.error ? run.error : trov::MapWaitStatus(run.rawStatus);
}
