// ContentDef: key-to-text map ordered by key bytes; the contents of a
// configuration file and of the message resources.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> ContentDef;
