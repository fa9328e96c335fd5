// Host work done by outside programs: the node's identity and the
// boot-recovery information ("trovsysinfo.pl"), the udev rules, the Oracle
// step ("RovErazi"), unmounting snapshot mounts an earlier run left behind,
// and a directory's total size. Every program runs by argument vector.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The node UUID of nodeName: the GUID text of the MD5 digest of
// "nodeName[value]", value being the "NODE_UUID=" line of
// "trovsysinfo.pl -volume" (found through PATH). 0 with the text in
// pBuffer (at least 37 bytes); 0 and nothing done for a missing argument or
// a size of 0; -1 when the script gives no value; else GenerateNodeUUID's
// error.
int get_node_uuid(const char* nodeName, char* pBuffer, int bufferSize);

// "trovsysinfo.pl -d=<target_path> [--jobscript <jobscript>]" from the
// program's directory: the boot-recovery information into target_path.
// 0 when the script exits with 0, else -1.
int collect_bmr_info(const char* target_path, const char* jobscript);

// "trovsysinfo.pl -udev=<oper>" from the program's directory ("init",
// "clear"). 0 when the script exits with 0; -1 when it does not or oper is
// missing.
int udevrules_operation(const char* oper);

// Unmounts the tmpfs mounts of mountedHiddenVols (in order, failures not
// counted), then each snapshot mount point of mountedSnapshotDevs from the
// last to the first (deeper ones first), each followed by an unmount of its
// device. Returns the number of snapshot mount points that stayed mounted.
int UnmountSnapshotDevice(std::map<std::string, std::string>& mountedSnapshotDevs,
                          std::vector<std::string>& mountedHiddenVols);

// The Oracle step: makes "ora_backup" in target_path (anything already there
// is accepted), writes "orabackupdir" = target_path into the job script and
// runs "RovErazi --jobscript <jobscript>" (found through PATH). 0 when
// RovErazi exits with 0, else -1.
int BackupOracleDB(const char* target_path, const char* jobscript);

// Total size in bytes of the files below dirname. Symbolic links are not
// followed (each counts its own size). 0 when the directory cannot be
// opened; an entry that cannot be examined ends the walk of its directory
// with the sum so far, and the directory above goes on.
uint64_t get_dir_total_size(const char* dirname);
