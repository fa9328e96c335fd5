#include "standin_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zellog.h"
#include "zelsvc.h"

Standin::Standin() {
    mkdir(Root().c_str(), 0755);
    Configure();
}

void Standin::Configure(const std::string& extra) const {
    trovtest::WriteFile(dir_ / "standin.conf",
                        "root=" + Root() + "\njournal=" + (dir_ / "journal") + "\n" + extra + "\n");
}

void Standin::Prepare(int level) const {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's dlopen hides the caller, so the run path that finds the
    // stand-in is not consulted. Loaded here by its full path, it is then
    // found by name among the loaded objects.
    dlopen((trovtest::BuildDir() + "/lib/libzelsvc.so").c_str(), RTLD_LAZY | RTLD_GLOBAL);
#endif
    setenv("ZELSVC_STANDIN_CONFIG", (dir_ / "standin.conf").c_str(), 1);
    ZELInitLogger((dir_ / "debug.log").c_str(), level);
}

bool Standin::Enable(const char* token) const {
    return zelsvc_enable("remotehost", 7000, "node", "job", "server", token) != nullptr;
}

std::string Standin::Journal() const { return trovtest::ReadFile(dir_ / "journal"); }
std::string Standin::Log() const { return trovtest::ReadFile(dir_ / "debug.log"); }
void Standin::ClearJournal() const { unlink((dir_ / "journal").c_str()); }

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

bool Contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}
