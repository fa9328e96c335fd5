// Older ways of reading a job script, and the job-history conversion:
//   - ParseJobscript: a job script as an argument vector of "--key value"
//     pairs for a command-line parser;
//   - the first-generation parser: parse_jobscript_to_st_param fills a new
//     parameter record key by key (push_arg_to_param), destory_st_param
//     releases it;
//   - a process-wide parser object with a four-row keyword table;
//   - constructJH / CovertJobscriptToJobHistory: job-script keys and the
//     field names of a job-history record held as text.
// All read the script with ConfigFile (delimiter "=", end marker
// "EndConfigFile", quotes kept) and walk its first values in key order.
// Passwords arrive encrypted (trovencpasswd) and are stored decrypted; one
// that does not decrypt is refused.
#pragma once

#include <map>
#include <string>

#include "zel_export.h"
#include "zelutil.h"

// Job-script key to job-history field name.
typedef std::map<std::string, std::string> jhXmlContentDef;

ZEL_BEGIN_C

// Hands back in *argv a process-wide vector (valid until the next call) of
// program_name and "--key", "value" pairs ("--reboot" for reboot=yes; the
// network keys joined into one "--network" pair, last), ended by a null
// entry; *argc counts the entries. 0, or -1 for a script that cannot be
// read, a key or value over 1,014 characters, more than 44 pairs, or
// network settings over 1,023 characters.
ZEL_API int ParseJobscript(const char* filename, int* argc, char*** argv, char* program_name);
// A new record filled from the job script into *result, which must be null.
// 0; -1 *result already set; -2 a key refused; -3 a repeated restorefile
// refused; -4 the script cannot be read; -5 no memory. After a failure
// *result is null again.
ZEL_API int parse_jobscript_to_st_param(const char* jobscript_path, pst_param* result);
// FreeParamResource, the restore-file list and the record; *param becomes
// null. Always 0.
ZEL_API int destory_st_param(pst_param* param);
// The job-script text with each key's first occurrence replaced by its
// value, in key order. 0, or -1 (text unchanged) when the script cannot be
// read.
ZEL_API int CovertJobscriptToJobHistory(const char* js_filename, std::string& str_xml);

ZEL_END_C

// Applies one key: 0, also for unknown keys; -1 for a password that does
// not decrypt, a restore file that cannot be added, or a null argument.
ZEL_API int push_arg_to_param(const char* item, const char* value, pst_param pparam);
// Appends a path (at most 4,095 characters) to the restore-file list. 0, or
// -1 (list unchanged).
ZEL_API int push_file_to_session(const char* path, pst_session psession);

// The process-wide parser: loads a script (releasing one loaded before). 0,
// or -1 with the earlier one kept.
ZEL_API int InitJobscriptParser(const char* filename);
ZEL_API bool CheckJobscriptExist(const std::string& filename);
ZEL_API void ExitJobscriptParser();
// Prints "key = = value" lines of the loaded script on standard output. 0,
// or -1 without a loaded script.
ZEL_API int ListAllParams();
// The first keyword row (0 sessionlocation, 1 sessionlocationusername,
// 2 sessionlocationpasswd, 3 compression) whose name begins key, or -1.
ZEL_API int checkKeywordsList(std::string key);
// Applies the value of row pos (the compression level or the session
// location). 0, or -1 for a row that has no field or is outside 0 to 3.
ZEL_API int setParamValue(int pos, std::string value, pst_param pparam);
// Applies every key of the loaded script that is a keyword. 0, or -1
// without a loaded script or record.
ZEL_API int ConvertJobscriptItemsToParams(pst_param pparam);
ZEL_API void check_musthave_paramters();

// Sets the 20 job-script key / job-history field pairs in content. 0.
ZEL_API int constructJH(jhXmlContentDef& content);
