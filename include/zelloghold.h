// Holding the debug log's lines: from ZELLogHoldLines on, the lines of every
// thread are kept in memory, with their times, instead of being written
// (while a file system that may hold the log is frozen, say); the matching
// ZELLogReleaseLines writes them in order. Holds nest.
#pragma once

#include "zel_export.h"

ZEL_BEGIN_C

ZEL_API void ZELLogHoldLines(void);
ZEL_API void ZELLogReleaseLines(void);

ZEL_END_C
