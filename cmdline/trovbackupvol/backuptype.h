// The backup type of the job and of each volume, from the evidence of every
// member device: the parent recovery point's image (the job's
// ZelImageHelper), the parent session UUID the snapshot driver keeps, the
// engine's incremental check and whether the job's engine options match
// the parent's. The rules themselves are in backuptypedecision.h.
#pragma once

#include <stdint.h>

#include <list>

#include "backuptypedecision.h"
#include "libzel.h"
#include "snapshot.h"
#include "zelmount.h"

struct volume_backup_obj;

// The 16-byte disk-image UUID that names a member's image: the file-system
// UUID for a volume of one member, the btrfs device UUID for a member of a
// multi-device volume.
uint8_t* get_disk_image_uuid(snapshot_ctl* ssctl);

// The type of one member device (path, its control record, its disk-image
// UUID and size in bytes) for the requested type: 0 with *type set; -1
// without handle or path, or when the device cannot be examined.
int check_backup_type_dev(ZELHandleStruct* handle, const char* path, JOB_TYPE force_flag, JOB_TYPE* type,
                          snapshot_ctl* ssctl, uint8_t* disk_uuid, uint64_t size);

// The job's type over the selected volumes, before any snapshot: every
// member device of every volume is examined through a control record of
// its own (cow_path: the copy-on-write directory), also when FULL is
// requested. 0 with *backup_type set; -1 when a member cannot be examined.
int check_backup_type(ZELHandleStruct* handle, const std::list<_MountedDevices>& dev_list, JOB_TYPE force_type,
                      JOB_TYPE* backup_type, const char* cow_path);

// The volume's type from its object's members; always a type.
JOB_TYPE backupobj_get_backup_type(volume_backup_obj* obj, JOB_TYPE force_flag, ZELHandleStruct* handle);
