// The recovery point and the job's session files beside the engine's data.
//
// The engine creates the recovery point and stores the volume images in it;
// the job makes sure its directory exists, fills its configuration record,
// and writes:
//   BackupSvr.dat     in the node directory: the backup server's UUID text
//                     (no terminator, no line end);
//   PlatformInfo      in the recovery point: "key=value\n" per instance
//                     metadata value of a cloud instance;
//   BackupVolumeList  in the recovery point: one line per selected volume,
//                     "devname=...|mountpoint=...|fstype=...|volumesize=...|fsuuid=...";
// and registers a good full backup in the node's session configuration.
//
// Files and directories are made writable by their owner only (0644, 0755)
// whatever the file-creation mask. A path that would be longer than 4,095
// characters is refused (-1, logged). Every call on the destination follows
// the remote I/O switch; the metadata look-ups and the catalogue run locally.
//
// Where the job calls them: create_recovery_point and
// set_recovery_point_info once the volumes are selected, then
// CreateBackupServerInfoFile; after the volume loop collect_platform_info
// (cloud instances only) and CreateBackupVolumeListFile (before the
// recovery point is saved, so that a failure leaves nothing saved that the
// session configuration lists); UpdateSessionCfg last, once a full backup
// has been saved and closed.
#pragma once

#include "libzel.h"
#include "zelutil.h"

// Creates the recovery point through the engine and makes sure that its
// directory "<root>/<node name>/<recovery point name>" exists (created 0755
// when missing), whose path goes into path (4,096 bytes); sets the creation
// time. The engine's result (0, or 1001: a new recovery set may start)
// on success; the engine's last error (-1 for none) when it refuses; -1
// when the directory cannot be examined, made, or named within 4,095
// characters. The engine's recovery point (its name in recoveryPoint) then
// stays for the caller to delete.
int create_recovery_point(ZELHandleStruct* handle, ZELTargetMachineDef node, ZELRecoveryPointDef& recoveryPoint,
                          char* path);

// Records the volume flags, the compression level, the crypt algorithm and
// the hash of the session password in the recovery point's configuration.
// A hash that cannot be made is logged and left out (hashLen 0).
void set_recovery_point_info(ZELRecoveryPointDef& recoveryPoint, s_zel_options_& options, bool rootVolBackedUp,
                             bool bootVolExists, bool bootVolBackedUp);

// Writes BackupSvr.dat (the server's hostuuid) into nodeDirectory and hands
// its modification time to the engine (on an S3-backed destination only
// once the file is stored). 0, or -1 (no directory, no UUID, the file cannot
// be written).
int CreateBackupServerInfoFile(const char* nodeDirectory, const _tag_st_node& server);

// Writes PlatformInfo into recoveryPointDirectory: "ami-id",
// "instance-type", "security-groups", "public-ipv4", "profile" from the
// instance-metadata service, each whose look-up succeeds. 0 (also when none
// does), or -1 when the file cannot be made.
int collect_platform_info(const char* recoveryPointDirectory);

// Appends BackupVolumeList in recoveryPointDirectory: one line per volume of
// gDevList, in list order (size and UUID of a duplicate entry from the
// entry it duplicates). 0, or -1 (a line longer than 4,094 bytes, a failed
// write, flush or close; the lines before stay).
int CreateBackupVolumeListFile(const char* recoveryPointDirectory);

// Registers the recovery point's session number as a full session of the
// node "<destinationRoot>/<node name>" (AddFullSessionToCfg). Give it the
// engine's root (rootPath of the handle), which is the mounted destination
// or, without a session location, the engine's default root. An empty root
// or a name without a session number is logged and registers nothing;
// nothing is returned.
void UpdateSessionCfg(const char* destinationRoot, ZELTargetMachineDef& node, ZELRecoveryPointDef& recoveryPoint);
