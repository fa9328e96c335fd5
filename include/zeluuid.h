// GUIDs: new ones from the kernel's random UUID source, and their two text
// forms.
//
// Form 1, the GUID text (GUIDToStr, StrToGUID): the 16 bytes in storage order
// as 8-4-4-4-12 lowercase hexadecimal digits.
// Form 2, the UUID text (strGUID, genStrGUID, OldStrToGUID): bytes 0-9 read
// big-endian as a 32-bit and three 16-bit numbers, then the little-endian
// 32-bit number of bytes 10-13 and the little-endian 16-bit number of bytes
// 14-15. For a GUID made by genGUID this is the kernel's own text.
// The two forms order the last six bytes differently: read a text back with
// the reader of its own form.
//
// Every text buffer must hold at least GUID_TEXT_SIZE (37) bytes.
#pragma once

#include "zel_basic_types.h"
#include "zel_export.h"

#define GUID_TEXT_SIZE 37

ZEL_BEGIN_C

// A new GUID from the kernel UUID text. 0; -1 when the UUID cannot be read;
// 0 without doing anything for a null guid.
ZEL_API int genGUID(GUID guid);
// Text form 2 of guid. 0; -1 for a null argument, size < 37 or a failed
// formatting.
ZEL_API int strGUID(const GUID guid, char* buf, int size);
// Text form 1 of guid. 0; -1 for a null argument or size < 37.
ZEL_API int GUIDToStr(const UINT8* guid, char* buf, int size);
// Reads text form 1 into the 16 bytes in order. -1 for a null argument, else
// 0 whether or not the text matched: bytes of groups that did not match keep
// their earlier contents.
ZEL_API int StrToGUID(const char* buf, GUID guid);
// As StrToGUID, but the first three groups are stored byte-reversed (bytes
// 3,2,1,0 then 5,4 then 7,6); the last two groups in order.
ZEL_API int StrToGUIDBigEnd(const char* buf, GUID guid);
// Reads text form 2 (fields that do not match stay 0) and packs it. -1 for a
// null argument, else 0.
ZEL_API int OldStrToGUID(const char* buf, GUID out_guid);
// Converts a text of form 2 into form 1 of the same GUID. 0, or -1.
ZEL_API int ConvertOldUUIDStr(const char* old_uuid, char* buf, int size);
// A new UUID's text in form 2 (the kernel's text). 0; -1 for a null buffer,
// size < 37 or when the UUID cannot be read.
ZEL_API int genStrGUID(char* buf, int size);
// Fills buf with nbytes random bytes (from /dev/urandom, mixed with rand()).
ZEL_API void get_random_bytes(void* buf, int nbytes);

// Internal to the library (and the agent's copy of it).

// The parsed form of a UUID text.
struct uuid {
    UINT32 time_low;
    UINT16 time_mid;
    UINT16 time_hi_and_version;
    UINT16 clock_seq;
    UINT8 node[6];
};

// Reads and parses one kernel UUID. 0, or -1 (logged).
int get_uuid(struct uuid* puuid);
// The same from another file holding a UUID text (for tests).
int get_uuid_from(const char* source, struct uuid* puuid);
void uuid_pack(const struct uuid* uu, GUID ptr);
void uuid_unpack(const GUID in, struct uuid* uu);
// The random-source descriptor, opened on the first call; -1 when neither
// /dev/urandom nor /dev/random can be opened.
int get_random_fd(void);

ZEL_END_C

#ifdef __cplusplus
static_assert(sizeof(struct uuid) == 16);
#endif
