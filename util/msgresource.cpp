// Message-resource files: loading and looking up the activity-log texts.

#include "zelmsgres.h"

#include <string>

#include "ConfigFile.h"
#include "zellog.h"

int ParseLogResourceFile(const char* path, ContentDef& contents) {
    if (!path) {
        ZEL_LOG(0, "Can't find the resource file:%s\n", "(null)");
        return -1;
    }
    try {
        ConfigFile resources(path, true, "=", "#", "EndConfigFile");
        contents = resources.contents();
        return 0;
    } catch (const ConfigFile::file_not_found&) {
        ZEL_LOG(0, "Can't find the resource file:%s\n", path);
        return -1;
    }
}

const char* GetMsgByID(const ContentDef& contents, const char* id) {
    if (id) {
        auto it = contents.find(id);
        if (it != contents.end()) return it->second.c_str();
    }
    return "*** Unknown text! ***";
}
