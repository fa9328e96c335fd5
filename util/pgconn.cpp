// The database connection string from the server's settings file.

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ConfigFile.h"
#include "zeldirs.h"
#include "zeljobscript.h"
#include "zellog.h"

namespace {

const char kDelimiter[] = "=";
const char kComment[] = "#";
const char kSentry[] = "EndConfigFile";

// Quotes a value for a connection string: single quotes, with backslash
// and quote escaped by a backslash.
std::string QuoteConnValue(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

const char* ConnKeyword(const std::string& key) {
    static const struct {
        const char* key;
        const char* keyword;
    } kMap[] = {{"db_host", "host"},
                {"db_port", "port"},
                {"db_user", "user"},
                {"db_password", "password"},
                {"db_connect_timeout", "connect_timeout"}};
    for (const auto& m : kMap) {
        if (strcasecmp(key.c_str(), m.key) == 0) return m.keyword;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int get_postgresql_conn_string(char* conn_string, int size) {
    const char* serverDir = GetDUDEVorDir();
    if (!serverDir || !*serverDir) {
        ZEL_LOG(0, "%s: failed to get TROV Server directory.\n", __func__);
        return -1;
    }
    if (!conn_string) {
        ZEL_LOG(0, "%s: param conn_string is not initialized.\n", __func__);
        return -2;
    }
    char cfgPath[4096];
    snprintf(cfgPath, sizeof cfgPath, "%s/configfiles/server.cfg", serverDir);

    std::string conn;
    try {
        ConfigFile settings(cfgPath, false, kDelimiter, kComment, kSentry);
        for (const auto& [key, value] : settings.contents()) {
            if (const char* keyword = ConnKeyword(key)) {
                conn += keyword;
                conn += '=';
                conn += QuoteConnValue(value);
                conn += ' ';
            }
        }
    } catch (const ConfigFile::file_not_found&) {
        ZEL_LOG(0, "%s: load config file(%s) exception.\n", __func__, cfgPath);
        return -3;
    }
    if (size <= 0 || conn.size() >= static_cast<size_t>(size)) {
        ZEL_LOG(0, "%s: buffer size is not enough, needed: %d, current: %d\n.", __func__,
                static_cast<int>(conn.size() + 1), size);
        return -4;
    }
    memset(conn_string, 0, static_cast<size_t>(size));
    memcpy(conn_string, conn.data(), conn.size());
    return 0;
}

}  // extern "C"
