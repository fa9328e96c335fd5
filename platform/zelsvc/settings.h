// Settings of the stand-in client, read from the file named by the
// environment variable ZELSVC_STANDIN_CONFIG when a client is created.
#pragma once

#include <set>
#include <string>

namespace zelsvc_standin {

constexpr const char* kConfigVariable = "ZELSVC_STANDIN_CONFIG";

struct Settings {
    std::string root;           // the remote side's "/"; required
    std::string journal;        // file that receives one line per call, or empty
    std::string cookie;         // cookie text; empty: one made up per client
    bool refuseCreate = false;  // the factory returns null
    bool refuseConnect = false; // start() leaves the client unconnected
    long dropAfter = -1;        // calls carried before the connection breaks; -1 never
    bool dropAfterCall = false; // the breaking call is carried out, its reply lost
    int failErrno = 0;          // operations in failOps (all when empty) fail with it
    std::set<std::string> failOps;
    long delayUs = 0;           // each call takes this long
};

// Reads the settings; false (with a reason) when the file cannot be read or
// holds an unknown key or bad value.
bool LoadSettings(Settings& out, std::string& error);

}  // namespace zelsvc_standin
