#include "param_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "zelencrypt.h"
#include "zelparam.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace paramtest {

namespace {

constexpr int kLeakExit = 77;

void RedirectTo(int fd, const std::string& path) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || dup2(file, fd) < 0) _exit(90);
    close(file);
}

std::string HeapText(const char* p) { return p ? std::string(p) : std::string("<null>"); }

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string Outcome::Log(const std::string& name) const { return trovtest::ReadFile(logDir + "/" + name); }

Outcome RunParse(const std::function<int(pst_param)>& body, const trovtest::TempDir& dir) {
    const std::string outPath = dir / "stdout";
    const std::string errPath = dir / "stderr";
    const std::string recPath = dir / "record";
    const std::string base = dir / "logbase";
    mkdir(base.c_str(), 0755);
    int code = trovtest::RunInChild([&]() -> int {
        unsetenv("POSIXLY_CORRECT");
        setenv("ZEL_LOG_BASE_DIR", base.c_str(), 1);
        RedirectTo(STDOUT_FILENO, outPath);
        RedirectTo(STDERR_FILENO, errPath);
        auto rec = std::make_unique<st_param>();
        memset(rec.get(), 0, sizeof *rec);
        int rc = body(rec.get());
        fflush(nullptr);
        trovtest::WriteFile(recPath, std::string(reinterpret_cast<const char*>(rec.get()), sizeof *rec));
        trovtest::WriteFile(dir / "exclude_files", HeapText(rec->session.exclude_files));
        trovtest::WriteFile(dir / "throttling", HeapText(rec->backup_config.throttling_cfg));
        trovtest::WriteFile(dir / "source_name", HeapText(rec->restore_config.source_name));
        trovtest::WriteFile(dir / "source_uuid", HeapText(rec->restore_config.source_uuid));
        FreeParamResource(rec.get());
        rec.reset();
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0) return kLeakExit;
#endif
        return rc & 0xff;
    });
    Outcome o;
    o.leaked = code == kLeakExit;
    o.rc = static_cast<signed char>(code);
    o.out = trovtest::ReadFile(outPath);
    o.rawErr = trovtest::ReadFile(errPath);
    o.err = StripColours(o.rawErr);
    o.rec = std::make_unique<st_param>();
    std::string bytes = trovtest::ReadFile(recPath);
    if (bytes.size() != sizeof(st_param)) throw std::runtime_error("the child left no record");
    memcpy(o.rec.get(), bytes.data(), sizeof(st_param));
    o.rec->session.exclude_files = nullptr;
    o.rec->session.restore_files = nullptr;
    o.rec->backup_config.throttling_cfg = nullptr;
    o.rec->restore_config.source_name = nullptr;
    o.rec->restore_config.source_uuid = nullptr;
    o.excludeFiles = trovtest::ReadFile(dir / "exclude_files");
    o.throttling = trovtest::ReadFile(dir / "throttling");
    o.sourceName = trovtest::ReadFile(dir / "source_name");
    o.sourceUuid = trovtest::ReadFile(dir / "source_uuid");
    o.logDir = base + "/logs";
    o.logs = ListDir(o.logDir);
    return o;
}

Outcome ParseCommandLine(const std::vector<std::string>& words, long long jobid, const trovtest::TempDir& dir) {
    return RunParse(
        [&](pst_param p) {
            std::vector<std::string> copies = words;
            std::vector<char*> argv;
            for (std::string& w : copies) argv.push_back(w.data());
            argv.push_back(nullptr);
            return parse_cmdline_param(p, static_cast<int>(words.size()), argv.data(), jobid,
                                       PARAMETER_FROM_CMD);
        },
        dir);
}

std::string StripColours(const std::string& text) {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, colour, "");
}

std::string Encrypt(const std::string& plain) {
    std::vector<char> out(4096);
    int len = static_cast<int>(out.size());
    if (EncryptString(plain.data(), static_cast<int>(plain.size()), out.data(), &len) != 0) {
        throw std::runtime_error("cannot encrypt a test password");
    }
    return out.data();
}

std::string Instantiate(const std::string& text) {
    static const std::regex placeholder("\\{\\{enc:([^}]*)\\}\\}");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        out += Encrypt((*it)[1].str());
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

std::string FixturePath(const std::string& name) {
    return trovtest::SourceDir() + "/tests/unit/params/fixtures/" + name;
}

std::string ExpectedPath(const std::string& name) {
    return trovtest::SourceDir() + "/tests/unit/params/expected/" + name;
}

std::string Expected(const std::string& name, const std::string& actual) {
    const char* update = getenv("TROV_UPDATE_EXPECTED");
    if (update && strcmp(update, "1") == 0) trovtest::WriteFile(ExpectedPath(name), actual);
    return trovtest::ReadFile(ExpectedPath(name));
}

std::string InstantiateFixture(const std::string& name, const trovtest::TempDir& dir) {
    std::string text = trovtest::ReadFile(FixturePath(name));
    if (text.empty()) throw std::runtime_error("missing fixture " + name);
    std::string path = dir / name;
    trovtest::WriteFile(path, Instantiate(text), 0600);
    return path;
}

}  // namespace paramtest
