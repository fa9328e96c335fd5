// Post-processing of a job script's record: the job's debug log, values the
// script gives in combined form, the recovery-point server's place and
// defaults, the dump and the validation.

#include <stdio.h>
#include <string.h>

#include <string>

#include "param_internal.h"
#include "zellog.h"
#include "zelparam.h"

namespace {

const char kRpsFolder[] = "ZIzire";
constexpr unsigned kDefaultRpsPort = 9898;
constexpr int kDefaultWebServicePort = 8014;

// The job-log name carries the target host for some programs; a host with
// a "/" would put the log outside the log directory and is refused.
void SetUpJobLog(INT64 jobid, pst_param p) {
    const st_config& c = p->config;
    if (jobid == 0) {
        if (c.jobscript_enable) ZELInitLogger(c.log_file, c.log_level);
        return;
    }
    const char* host = p->target.hostname;
    if (zelparam::JobLogNamesHost(p->program_name) && strchr(host, '/')) {
        zelparam::AddError("targethost", "The target host [%s] can't name a log file: it holds a '/'.", host);
        ZELInitLogger(zelparam::JobLogName(jobid, "", "").c_str(), c.log_level);
        return;
    }
    ZELInitLogger(zelparam::JobLogName(jobid, p->program_name, host).c_str(), c.log_level);
}

void SetSmbShare(st_fake_session& f) {
    if (!f.fserver.host_enable) return;
    const std::string share(f.session_location, strnlen(f.session_location, sizeof f.session_location - 2));
    const std::string path = "//" + std::string(f.fserver.hostname) + "/" + share;
    zelparam::CopyField(f.session_location, path.c_str());
}

// The recovery point below a recovery-point server lies in its "ZIzire"
// folder: "node/S1" becomes "node/ZIzire/S1", "S1" becomes "ZIzire/S1".
void PlaceRecoveryPoint(st_session& s) {
    std::string rp = s.recovery_point;
    if (rp.find(kRpsFolder) != std::string::npos) return;
    size_t at = rp.find("/S");
    if (at != std::string::npos) {
        rp = rp.substr(0, at) + "/" + kRpsFolder + rp.substr(at);
    } else {
        rp = std::string(kRpsFolder) + "/" + rp;
    }
    zelparam::CopyField(s.recovery_point, rp.c_str());
}

void ApplyRpsRules(pst_param p) {
    st_zel& z = p->zel;
    if (z.server_info.host_enable != 1) return;
    zelparam::SplitHostPort(z.server_info.hostname, &z.server_info.port, &z.server_info.port_enable);
    PlaceRecoveryPoint(p->session);
    if (z.server_info.port == 0) z.server_info.port = kDefaultRpsPort;
    if (z.webservice_port == 0) z.webservice_port = kDefaultWebServicePort;
    if (z.protocol_type == P_UNKNOWN_T) z.protocol_type = P_HTTPS_T;
}

}  // namespace

extern "C" int PostProcessParameters(INT64 jobid, PARAMETER_PARSE_FLAG flag, pst_param param) {
    if (!param) return 0;
    SetUpJobLog(jobid, param);
    st_node& t = param->target;
    if (t.mac_enable == 0 && t.host_enable) zelparam::SplitHostPort(t.hostname, &t.port, &t.port_enable);
    SetSmbShare(param->fsession);
    ApplyRpsRules(param);
    display_cmdline_param(param);
    if (further_validate_cmdline_param(param, flag) == 0) return 0;
    return check_parse_param_results(param, flag) != 0 ? -1 : 0;
}
