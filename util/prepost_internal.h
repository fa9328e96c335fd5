// Shared between the script environment and the script runners.
#pragma once

#include <string>

// The share password of the last set_share_script_env call: kept out of the
// process environment and exported only while the share scripts run.
std::string& ShareScriptPassword();

// The output file of the scripts ("<work dir>/<name>.<pid>").
std::string ScriptOutputFile(const char* name);

constexpr const char* kPrePostOutput = "trov_prepost.out";
constexpr const char* kShareOutput = "trov_share.out";
