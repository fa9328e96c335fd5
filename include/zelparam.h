// Job parameters: the command line and the job script of a run into its
// parameter record (zelutil.h), the checks of single values and of option
// combinations, the one numbered error report, the usage text, the dump of
// a record into the debug log and the option string.
//
// Every problem found goes into one process-wide error map (option name to
// message); a parse ends by printing all of them together. The map, the
// option scanner (getopt) and the debug log are process-wide: parse on the
// main thread only.
//
// Passwords reach the parsers encrypted (trovencpasswd, zelencrypt.h) and
// are stored decrypted; a password that does not decrypt fails the parse
// and leaves its field zeroed.
#pragma once

#include <map>
#include <string>

#include "zel_basic_types.h"
#include "zel_export.h"
#include "zelutil.h"

// An ordered key-to-text map (the parsed network settings).
typedef std::map<std::string, std::string> mapContent;
// Option name to message texts, equal keys in the order they were added.
typedef std::multimap<std::string, std::string> multimapContent;

ZEL_BEGIN_C

// ---- Command line -------------------------------------------------------

// Zeroes *pparam and fills it from argv (options with one or two dashes,
// unambiguous abbreviations accepted). Either the options of a run (with
// --sessionlocation) or exactly "--jobscript PATH" / "--checkjobscript PATH",
// naming a readable, non-empty regular file that the caller then reads with
// ParseJobscriptEx. jobid (non-zero) names the debug log. 0, or -1 after
// printing the usage, the reason or the error report.
ZEL_API int parse_cmdline_param(pst_param pparam, int argc, char** argv, INT64 jobid,
                                PARAMETER_PARSE_FLAG flag);

// ---- Job script ---------------------------------------------------------

// Reads the job script at path into *param (which the command-line parser
// filled before), then post-processes and validates it. flag is
// PARAMETER_FROM_SCRIPT or PARAMETER_FROM_SCRIPT_CHECK. 0, or a negative
// value after printing the error report.
ZEL_API int ParseJobscriptEx(const char* path, INT64 jobid, PARAMETER_PARSE_FLAG flag,
                             pst_param param);

// Opens the job's debug log, derives host:port pairs, the SMB share path and
// the recovery point's place below a recovery-point server with that
// server's defaults, dumps the record and validates it. 0, or -1 after the
// error report.
ZEL_API int PostProcessParameters(INT64 jobid, PARAMETER_PARSE_FLAG flag, pst_param param);

// ---- Validation and the error report -------------------------------------

// Checks of option combinations; adds what it finds to the error map. 0 when
// the map is empty afterwards (in check mode after printing the green "valid"
// line), -1 otherwise or for a null record.
ZEL_API int further_validate_cmdline_param(pst_param pparam, PARAMETER_PARSE_FLAG flag);
// Prints every entry of the error map as one numbered, coloured list on
// standard error (and into the debug log). 1 when it printed a report, 0 when
// the map is empty.
ZEL_API int check_parse_param_results(pst_param pparam, PARAMETER_PARSE_FLAG flag);

// A host name: not empty, no leading digit, at most 64 characters of
// letters, digits, '.' and '-'. 0, or -1 with an entry under option.
ZEL_API int ValidateHostname(const char* value, const char* option);
// A dotted decimal address of one to four parts, each 0-255. 0 or -1.
ZEL_API int ValidateIP(const char* ip);
// The network settings of a restore ("confignic=..;autodhcp=yes|no;ipaddr=..;
// netmask=..;gateway=.."). 0, or -1 with entries under option.
ZEL_API int ValidateNetworkOption(const char* value, const char* option);

// ---- Usage, dump, option string ---------------------------------------

// status 0: the usage text of the program's kind (backup when the name
// contains "backup", else restore) on standard output; otherwise the hint
// "Try '<name> --help' ..." on standard error.
ZEL_API void display_cmdline_usage(const char* program_name, int status);
// The main fields of the record into the debug log at level 5; passwords are
// shown as "******".
ZEL_API void display_cmdline_param(pst_param pparam);
// Appends the options set in *pparam to option_cmd_str (a 4,096-byte
// buffer), each value quoted for a shell. Passwords appear as "******" when
// display_option is non-zero, else in their encrypted form, so that the
// string can be handed back to the parser. A piece that would not fit whole
// is left out (logged).
ZEL_API void wrapup_option_param(pst_param pparam, char* option_cmd_str, const int display_option);

ZEL_END_C

// Removes blanks, newlines, tabs, vertical tabs, carriage returns and form
// feeds at both ends of s.
ZEL_API void TrimOption(std::string& s);
// ValidateNetworkOption that logs its findings instead and hands the parsed
// settings back in networkOptMap (untouched for an empty text).
ZEL_API int get_network_option_details(const char* network, mapContent& networkOptMap);

// ---- Job-script key handlers -----------------------------------------------
// Each takes one key (matched without regard to case) and its value: 0 key
// taken, -1 key taken but refused (logged and added to the error map), -2 not
// this handler's key; -1 also for a null key, value or record.

ZEL_API int ParseJobscriptForSession(const char* key, const char* value, st_session* session);
ZEL_API int ParseJobscriptForNode(const char* key, const char* value, NODE_TYPE nodeType,
                                  st_node* node, st_config* config);
ZEL_API int ParseJobscriptForFakeSession(const char* key, const char* value, NODE_TYPE nodeType,
                                         st_fake_session* fsession, st_config* config);
ZEL_API int ParseJobscriptForConfig(const char* key, const char* value, st_config* config);
ZEL_API int ParseJobscriptForBackupConfig(const char* key, const char* value,
                                          st_backup_config* backup_config);
ZEL_API int ParseJobscriptForRestoreConfig(const char* key, const char* value,
                                           st_restore_config* restore_config);
ZEL_API int ParseJobscriptForVM(const char* key, const char* value, st_vm* vm);
ZEL_API int ParseJobscriptForRMAN(const char* key, const char* value, st_rman* rman);
ZEL_API int ParseJobscriptForRps(const char* key, const char* value, st_zel* zel);
ZEL_API int ParseJobscriptForNodeBaseInfo(const char* key, const char* value, NODE_TYPE nodeType,
                                          st_node_base_info* server_info);
ZEL_API int ParseJobscriptForDataStore(const char* key, const char* value, st_data_store* data_store);
ZEL_API int ParseJobscriptForRaraMountrp(const char* key, const char* value,
                                         st_rara_backup_info* rara_backup_info);

// The job-script key of a node's host, user, password, port and UUID;
// "INVALIDE_OPTION" where the node has no such key.
ZEL_API const char* getHostNameKey(NODE_TYPE nodeType);
ZEL_API const char* getUserNameKey(NODE_TYPE nodeType);
ZEL_API const char* getPasswordKey(NODE_TYPE nodeType);
ZEL_API const char* getPortKey(NODE_TYPE nodeType);
ZEL_API const char* getUUIDKey(NODE_TYPE nodeType);

// ---- Internal to the library -----------------------------------------------

// The process-wide error map: emptied by the command-line parser, filled by
// the parsers and validators, printed by check_parse_param_results.
extern multimapContent errorMessageMap;
