// The snapshot driver client: the per-device control record `snapshot_ctl`,
// the preparation of a device (its copy-on-write cache file and the message
// to the agent daemon), the driver requests (take, check, release, verify
// UUID, control parameters) and the driver's unit bitmaps (needed units,
// changed units, units written through the snapshot) with the block counts
// derived from the file-system bitmap.
//
// Every driver request goes through the control-device seam
// (trovctl_seam.h). Results follow the program's rule: 0 success, negative
// failure (logged), a few small positive codes where noted.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "trovcpp/unique_fd.h"

#include "trovagent_def.h"
#include "trovctl_def.h"
#include "trovfs.h"
#include "zel_basic_types.h"

struct btrfs_dev_info;
struct snapshot_ctl;

// File-system kinds of `snapshot_ctl::type`.
enum snapshot_fs_type {
    SNAPSHOT_FS_EXT = 0,
    SNAPSHOT_FS_REISER = 1,
    SNAPSHOT_FS_XFS = 2,
    SNAPSHOT_FS_BTRFS = 3,
};

// Length of the run of used blocks that starts at block, at most limit; 0
// when the block is free or outside the bitmap; -1 when the handle has no
// bitmap. Called with the record's `fs`.
typedef int (*fs_bitmap_test_block_fn)(void* fs, uint64_t block, int limit);
// Bitmap synchronisation of one kind (fsimpl.h): 0 or -1.
typedef int (*sync_snapshot_bitmap_fn)(snapshot_ctl* ssctl);
// Re-read of the file-system bitmap where the units marked in unit_bitmap
// (the driver's units written through the snapshot device) lie: 0 or -1.
typedef int (*refetch_changed_bitmap_fn)(snapshot_ctl* ssctl, uint8_t* unit_bitmap);

// The control record of one member device. Created by snapshot_init, freed
// by snapshot_free (which closes the file-system handle by kind, frees the
// cache file's map, the unit bitmap and the bitmap copy and closes the
// control descriptor; a held snapshot stays held). Not copyable.
struct snapshot_ctl {
    snapshot_ctl() = default;
    snapshot_ctl(const snapshot_ctl&) = delete;
    snapshot_ctl& operator=(const snapshot_ctl&) = delete;
    ~snapshot_ctl();

    int type = SNAPSHOT_FS_EXT;  // snapshot_fs_type
    uint32_t block_size = 0;     // file-system block size (btrfs: sector size)
    // Used blocks of the bitmap plus the blocks below bitmap_start.
    uint64_t used_block_count = 0;
    // The used-block bitmap of the file system on the snapshot: block b is bit
    // (b - bitmap_start), least significant bit first; it covers bitmap_start
    // ... bitmap_end and is bitmap_len bytes long. The blocks below
    // bitmap_start (block 0 of an ext volume with 1 KiB blocks) are always
    // copied. The buffer belongs to `fs`.
    uint64_t bitmap_start = 0;
    uint64_t bitmap_end = 0;
    uint64_t bitmap_len = 0;
    uint8_t* bitmap = nullptr;
    // The open file-system handle of the kind `type` (extfs_fs*, reiserfs_fs*,
    // xfs_fs*, btrfs_fs*), opened on the snapshot device, and its run test.
    void* fs = nullptr;
    fs_bitmap_test_block_fn fs_bitmap_test_block = nullptr;
    // Session GUID of this device's image in the job; also the verify UUID
    // given at release.
    GUID own_id = {};
    // Copy of the full `bitmap` made before an incremental restriction
    // (bitmap_len bytes); owned by the record.
    uint8_t* src_bitmap = nullptr;
    char src_devname[128] = {};
    char src_mountpoint[128] = {};
    char src_fstype[128] = {};
    uint64_t src_blkdev_size = 0;  // bytes
    uint64_t src_devno = 0;        // st_rdev of the source device node
    // Control descriptor of this device (close-on-exec): 0 while none, -1
    // after a failed take.
    int ctl_fd = 0;
    int nofreeze_flag = 0;  // non-zero: take without freeze
    GUID volume_uuid = {};  // file-system UUID (zero when unreadable)
    // The needed-unit bitmap handed to the driver, snap_bitmap_len bytes,
    // one bit per snap_size4bit bytes of the device; all set at the take.
    uint8_t* snap_bitmap = nullptr;
    uint64_t snap_bitmap_len = 0;
    uint32_t snap_size4bit = 0;
    char snap_devname[128] = {};  // "/dev/trovssbd<minor>"
    // The device's copy-on-write cache file "<dir>/.ss<src_devno>", and 1
    // when this device holds it (then its block list or extent list is read).
    char cow_filename[128] = {};
    int cow_flag = 0;
    // Minor number of the held snapshot: non-zero exactly while one is held.
    int trovssbd_minor = 0;
    fibmap* cow_fibmap = nullptr;         // cache device, not btrfs
    struct fiemap* cow_fiemap = nullptr;  // cache device on btrfs
    // btrfs: member devices of a multi-device volume (borrowed from the
    // backup object), their number, and the first member's handle for the
    // later members (borrowed).
    btrfs_dev_info* raid_info = nullptr;
    int raid_devnum = 0;
    void* shared_fs = nullptr;
    GUID dev_uuid = {};  // btrfs device UUID of this member
    sync_snapshot_bitmap_fn sync_snapshot_bitmap_cb = nullptr;
    refetch_changed_bitmap_fn refetch_changed_bitmap_cb = nullptr;
    // Blocks that the writer's 64 KiB chunks cover.
    uint64_t used_estimate_block_count = 0;
};

// ---- copy-on-write cache file and agent-daemon handshake ----

// Device number of the file system that holds the job's copy-on-write
// directory; all ones while unknown (then no device is the cache device).
extern uint64_t cow_cache_host_devno;
// The devices whose cache file was made in this process (name -> 1).
extern std::map<std::string, int> g_device_inited_map;

// Sets cow_cache_host_devno from the directory: 0; 1 when its device number
// cannot be determined.
int set_cow_cache_host_devno(const char* cow_dir);
// Checks the copy-on-write directory once per process: opened without
// following a link, it must be a directory of ours that others cannot write
// (unless it is sticky). 0, or -1 (logged) for a link, another user's
// directory or one open to others. The cache files are then made through
// the descriptor opened here.
int check_cow_directory(const char* cow_dir);
// Makes the device's cache file "<cow_dir>/.ss<st_rdev>" (its path into
// out_path) in the checked directory: never through a link; whatever is at
// the name and is no plain file of ours (a link, a FIFO, another user's
// file, a file with more names) is set aside and the file made anew. 0
// reserved at 128 MiB on the cache device; 1 empty on another device; -1
// failure (after ENOSPC the file is removed and activity message 2020
// written). From then on the file is used only through open_cache_file.
int init_cache_file4device(const char* device, const char* mount_point, const char* cow_dir,
                           std::string& out_path);
// The device's cache file opened again (read-only) without following a link,
// in the same checked directory: invalid (logged) when it is not the very
// file that was made, or none was made for the device.
trov::UniqueFd open_cache_file(const char* device);
// A name of an open file that no other user can change, valid while fd is
// open: "/proc/self/fd/N" for this process (self), "/proc/<pid>/fd/N" for
// another (the agent daemon).
std::string fd_handle_path(int fd, bool self);
// Prepares the device (prepared 0: its cache file once per process, then the
// message to the agent daemon) and opens a control descriptor with the
// device registered (IOCTL_INIT; EEXIST is no failure). The descriptor, or
// -1.
int open_trovctl_dev(const char* device, const char* mount_point, const char* cow_dir, int prepared);
// Tells the agent daemon about the device (and the cache path of msg, when
// msg is given and its path is not empty) and waits up to 300 seconds for
// its answer, looking soon after the request and then at growing intervals
// of at most a second: 0 answered; -1.
int send_msg(const char* device, struct trovmsgbuf* msg);

// ---- snapshot driver requests ----

// Hands the driver its tuning parameters: 0 when the control device could
// be opened (also when the request failed); -1 for a null record or when
// the open fails.
int set_driver_ctl_paras(struct ctlparas* paras);
// Creates the control record of a device: 0 with the record stored through
// out; -1 with nothing stored.
int snapshot_init(snapshot_ctl** out, const char* device, const char* mount_point, const char* fstype,
                  const char* cow_dir);
// Frees the record (null accepted): always 0.
int snapshot_free(snapshot_ctl* ssctl);
// The verify UUID the driver keeps for the device: 0 copied out; 1 none yet
// (the buffer untouched); -1 failure.
int get_verify_uuid(int ctl_fd, uint8_t uuid[16]);
// Takes the snapshot (without freeze when nofreeze_flag is set), creates its
// node and allocates the all-set unit bitmap: 0, or -1 (a snapshot made by
// the driver is released again with result 1, ctl_fd becomes -1).
int snapshot_take(snapshot_ctl* ssctl, struct volinfo* info);
// Releases with the job's result (0 success, 1 failure) and the verify UUID
// (16 bytes, or null for none). Record form: 0 for a null record or one that
// holds no snapshot (no request made). Device-name form: -1 when the control
// device cannot be opened. Descriptor form: 0 released; -2 the snapshot is
// in use; -1 any other failure.
int snapshot_release(snapshot_ctl* ssctl, int result, const uint8_t* uuid);
int snapshot_release(const char* device, int result, const uint8_t* uuid);
int snapshot_release(int ctl_fd, int result, const uint8_t* uuid);
// IOCTL_RELEASE_SNAPSHOT with the caller's record: the request's result.
int release_snapshot(int ctl_fd, struct resultinfo* info);
// The record's trovssbd_minor; 0 for a null record.
int is_snapshot_took(const snapshot_ctl* ssctl);
// 0 no snapshot held, or an idle one released (result 1); -2 a snapshot of
// the device is in use; otherwise the failing request's result.
int check_snapshot(int ctl_fd);
// IOCTL_TAKE_SNAPSHOT on a bare descriptor and the node of a non-zero minor:
// 0 or -1.
int take_snapshot(int ctl_fd, struct volinfo* info);

// The path of the snapshot block device of a minor ("/dev/trovssbd<minor>").
std::string snapshot_device_path(unsigned minor);

// ---- driver bitmaps and block counts ----

// IOCTL_SET_EXPBITMAP with the whole needed-unit bitmap: 0, or -1 (logged).
int set_exception_bitmap(int ctl_fd, uint8_t* bitmap, uint32_t length);
// The units changed since the snapshot of the device's last release, as a
// new buffer of bitmap_len bytes (free() it), or null (mode not -2, no
// memory, request failed).
uint8_t* get_inc_bitmap(int ctl_fd, struct volinfo* info);
// Restricts the record's bitmap to the changed units (the units written
// through the snapshot count as changed too), keeping the full bitmap in
// src_bitmap: 0; -1.
int get_incremental_fs_bitmap(struct volinfo* info, snapshot_ctl* ssctl);
// Clears in the record's bitmap the blocks of every unit whose bit is clear
// in changed (volinfo's bitmap_len bytes), after copying the full bitmap
// into src_bitmap: the record's bitmap; null for a null argument or when the
// copy cannot be allocated.
uint8_t* trov_inc_bitmap_to_fs_bitmap(struct volinfo* info, uint8_t* changed, snapshot_ctl* ssctl);
// Asks the driver for the units written through the snapshot device and
// re-reads the file-system bitmap there (the record's refetch callback): 0;
// -1.
int refetch_changed_bitmap_for_snapshot(int ctl_fd, struct volinfo* info, snapshot_ctl* ssctl);
// bitmap_start plus the used blocks from bitmap_start to bitmap_end.
uint64_t get_used_block_count(struct volinfo* info, snapshot_ctl* ssctl);
// The blocks of the 64 KiB chunks (aligned to the volume's start) that hold
// a used block or a block below bitmap_start.
uint64_t get_used_estimate_block_count(struct volinfo* info, snapshot_ctl* ssctl);
// Copies the used blocks of the snapshot device into target at their
// offsets (created 0600 when create is set, never through a link): 0 when
// every used block was copied; -1.
int dump_volume(const char* snapdev, snapshot_ctl* ssctl, const char* target, bool create);

// Owns a record from snapshot_init.
struct SnapshotCtlFree {
    void operator()(snapshot_ctl* ssctl) const { snapshot_free(ssctl); }
};
using SnapshotCtlPtr = std::unique_ptr<snapshot_ctl, SnapshotCtlFree>;
