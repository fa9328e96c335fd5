// A stand-in remote side for the remote I/O tests: a root directory, the
// stand-in's settings file, its journal and a debug log, all in a temporary
// directory.
#pragma once

#include <string>

#include "trovtest.h"

class Standin {
public:
    Standin();
    // Rewrites the settings: root and journal, then the extra lines.
    void Configure(const std::string& extra = "") const;
    // In a test child: points the stand-in at the settings and the debug
    // log at the temporary directory (threshold level).
    void Prepare(int level = 3) const;
    // zelsvc_enable with fixed connection values; true when connected.
    bool Enable(const char* token = nullptr) const;

    std::string Root() const { return dir_ / "remote"; }
    std::string Remote(const std::string& path) const { return Root() + path; }
    std::string Journal() const;
    std::string Log() const;
    void ClearJournal() const;
    const trovtest::TempDir& Dir() const { return dir_; }

private:
    trovtest::TempDir dir_;
};

int CountOf(const std::string& text, const std::string& needle);
bool Contains(const std::string& text, const std::string& needle);
