// Export markers of libzelutil. The library is built with hidden visibility;
// only declarations marked here appear in its dynamic symbol table.
#pragma once

#define ZEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZEL_C_API extern "C" ZEL_API
#define ZEL_BEGIN_C extern "C" {
#define ZEL_END_C }
#else
#define ZEL_C_API ZEL_API
#define ZEL_BEGIN_C
#define ZEL_END_C
#endif
