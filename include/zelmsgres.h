// Message resources: the user-facing texts of the activity log, one file per
// language of "key = printf-format" lines.
#pragma once

#include "zel_export.h"
#include "zelcontent.h"

// Loads the message-resource file at path (quotes around keys and texts are
// removed; the first text of a key counts) and replaces contents with it. 0,
// or -1 when the file cannot be read (contents unchanged).
ZEL_API int ParseLogResourceFile(const char* path, ContentDef& contents);

// The text stored under id, valid while contents is not changed, or
// "*** Unknown text! ***" when there is none.
ZEL_API const char* GetMsgByID(const ContentDef& contents, const char* id);
