#include "settings.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace zelsvc_standin {

namespace {

bool ToLong(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = strtol(text.c_str(), &end, 10);
    return end && *end == '\0';
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

bool LoadSettings(Settings& out, std::string& error) {
    out = Settings();
    const char* path = getenv(kConfigVariable);
    if (!path || !*path) {
        error = std::string(kConfigVariable) + " is not set";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = std::string("cannot read ") + path;
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = "no '=' in: " + line;
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        long n = 0;
        if (key == "root") {
            out.root = value;
        } else if (key == "journal") {
            out.journal = value;
        } else if (key == "cookie") {
            out.cookie = value;
        } else if (key == "refuse_create" && ToLong(value, n)) {
            out.refuseCreate = n != 0;
        } else if (key == "refuse_connect" && ToLong(value, n)) {
            out.refuseConnect = n != 0;
        } else if (key == "drop_after" && ToLong(value, n)) {
            out.dropAfter = n;
        } else if (key == "drop_mode" && (value == "before" || value == "after")) {
            out.dropAfterCall = value == "after";
        } else if (key == "fail_errno" && ToLong(value, n)) {
            out.failErrno = (int)n;
        } else if (key == "fail_ops") {
            std::istringstream ops(value);
            for (std::string op; std::getline(ops, op, ',');) {
                if (!Trim(op).empty()) out.failOps.insert(Trim(op));
            }
        } else if (key == "delay_us" && ToLong(value, n)) {
            out.delayUs = n;
        } else {
            error = "bad setting: " + line;
            return false;
        }
    }
    while (out.root.size() > 1 && out.root.back() == '/') out.root.pop_back();
    return true;
}

}  // namespace zelsvc_standin
