// Checks of single option values: host names, dotted addresses and the
// network settings of a restore.

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "param_internal.h"
#include "zellog.h"
#include "zelparam.h"
#include "zeltext.h"

namespace {

constexpr size_t kMaxHostnameLength = 64;
const char kWhiteSpace[] = " \n\t\v\r\f";
// The keys of the network settings, in the order they are examined.
const char* const kNetworkKeys[] = {"confignic", "autodhcp", "ipaddr", "netmask", "gateway"};

using zelparam::Format;

bool IsNetworkKey(const std::string& key) {
    for (const char* k : kNetworkKeys) {
        if (key == k) return true;
    }
    return false;
}

bool ValidPart(const std::string& part) {
    if (part.empty() || part.size() > 3 || !isdigitstring(part.c_str())) return false;
    int value = atoi(part.c_str());
    if (value > 255) return false;
    return value != 0 || part == "0";
}

// Parses the network settings into settings (set up with the five keys) and
// hands each problem to report. True when nothing was reported.
bool CheckNetwork(const std::string& value, mapContent& settings,
                  const std::function<void(const std::string&)>& report) {
    bool ok = true;
    auto fail = [&](const std::string& message) {
        report(message);
        ok = false;
    };
    for (const char* k : kNetworkKeys) settings[k] = "";

    const std::string text = value + ";";
    for (size_t start = 0, end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
        std::string section = text.substr(start, end - start);
        if (section.empty()) continue;
        TrimOption(section);
        size_t eq = section.find('=');
        if (eq == std::string::npos) {
            fail(Format("Invalid network option section:[%s].", section.c_str()));
            continue;
        }
        std::string key = section.substr(0, eq);
        std::string val = section.substr(eq + 1);
        TrimOption(key);
        TrimOption(val);
        if (!IsNetworkKey(key) || val.empty()) {
            fail(Format("Invalid network option section:[%s].", section.c_str()));
        }
        settings[key] = val;
    }

    if (settings["confignic"].empty()) {
        fail(Format("Network configration option [%s] must be specified.", "confignic"));
    }
    std::string& dhcp = settings["autodhcp"];
    if (dhcp.empty()) {
        fail(Format("Network configration option [%s] must be specified.", "autodhcp"));
        return ok;
    }
    for (char& c : dhcp) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    const std::string& ipaddr = settings["ipaddr"];
    const std::string& netmask = settings["netmask"];
    const std::string& gateway = settings["gateway"];
    if (dhcp == "yes") {
        if (!ipaddr.empty() || !netmask.empty() || !gateway.empty()) {
            fail(Format("Network configration options [%s], [%s], [%s] are not compatible with [%s=%s].",
                        "ipaddr", "netmask", "gateway", "autodhcp", "yes"));
        }
    } else if (dhcp == "no") {
        if (ipaddr.empty() || netmask.empty()) {
            fail(Format("Network configration options [%s], [%s] must be specified when [%s=%s].", "ipaddr",
                        "netmask", "autodhcp", "no"));
        } else {
            if (ValidateIP(ipaddr.c_str()) != 0) {
                fail(Format("Network configration option [%s] with invalid ip address format:[%s].", "ipaddr",
                            ipaddr.c_str()));
            }
            if (ValidateIP(netmask.c_str()) != 0) {
                fail(Format("Network configration option [%s] with invalid ip address format:[%s].", "netmask",
                            netmask.c_str()));
            }
        }
        if (!gateway.empty() && ValidateIP(gateway.c_str()) != 0) {
            fail(Format("Network configration option [%s] with invalid ip address format:[%s].", "gateway",
                        gateway.c_str()));
        }
    } else {
        fail(Format("Network configration option [%s]  must be specified as \"yes\" or \"no\".", "autodhcp"));
    }
    return ok;
}

}  // namespace

void TrimOption(std::string& s) {
    s.erase(0, s.find_first_not_of(kWhiteSpace));
    s.erase(s.find_last_not_of(kWhiteSpace) + 1);
}

int get_network_option_details(const char* network, mapContent& networkOptMap) {
    if (!network || !*network) return -1;
    networkOptMap.clear();
    bool ok = CheckNetwork(network, networkOptMap,
                           [](const std::string& message) { ZEL_LOG(0, "%s\n", message.c_str()); });
    return ok ? 0 : -1;
}

extern "C" {

int ValidateHostname(const char* value, const char* option) {
    const char* opt = option ? option : "";
    if (!value || !*value) {
        zelparam::AddError(opt, "The value of option:[%s] is empty.", opt);
        return -1;
    }
    if (isdigit(static_cast<unsigned char>(value[0]))) {
        zelparam::AddError(opt, "The value:[%s] of option:[%s] can't start with digit.", value, opt);
        return -1;
    }
    if (strlen(value) > kMaxHostnameLength) {
        zelparam::AddError(opt, "The value:[%s] of option:[%s] is longer than [%d].", value, opt,
                           (int)kMaxHostnameLength);
        return -1;
    }
    for (const char* p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(c < 0x80 && isalnum(c)) && c != '-' && c != '.') {
            zelparam::AddError(opt, "The value:[%s] of option:[%s] should include only digits, letters, '.', '-'.",
                               value, opt);
            return -1;
        }
    }
    return 0;
}

int ValidateIP(const char* ip) {
    if (!ip || !*ip) return -1;
    const std::string text = std::string(ip) + ".";
    int parts = 0;
    for (size_t start = 0, end; (end = text.find('.', start)) != std::string::npos; start = end + 1) {
        if (!ValidPart(text.substr(start, end - start))) return -1;
        ++parts;
    }
    return parts <= 4 ? 0 : -1;
}

int ValidateNetworkOption(const char* value, const char* option) {
    const char* opt = option ? option : "";
    if (!value || !*value) {
        zelparam::AddError(opt, "The value of option:[%s] is empty.", opt);
        return -1;
    }
    mapContent settings;
    bool ok = CheckNetwork(value, settings,
                           [opt](const std::string& message) { zelparam::AddError(opt, "%s", message.c_str()); });
    return ok ? 0 : -1;
}

}  // extern "C"
