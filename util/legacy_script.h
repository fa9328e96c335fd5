// Reading a job script the way the older parsers do (internal).
#pragma once

#include <memory>

#include "ConfigFile.h"

namespace trov::legacy {

// The script read with ConfigFile (no quote trimming, "=", "#",
// "EndConfigFile"); null when it cannot be opened.
std::unique_ptr<ConfigFile> ReadScript(const char* path);

}  // namespace trov::legacy
