// The parent recovery point of an incremental or verify backup: finding
// it, deciding whether the job's engine options still match it (if not,
// nothing may build on it), one read connection to it through the engine,
// the backup-type decision's question whether it holds an image of a
// device, and the parent image opened for the verify writer.
//
// One ZelImageHelper per job: constructed with the parent's path (options
// compared), connect() once, used by the type decision and the verify
// devices (open_image, the verify writer, close_image), destroyed at the
// end of the job (disconnect).
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include "libzel.h"

// The newest other complete recovery point in session_path ("S" and ten
// characters, numbered by the digits after the "S", a directory the engine
// describes with GetRecoveryPointInfo): session_path + "/" + its name, or
// "" when there is none. except is the recovery point this job writes. A
// recovery point that a killed job left open is passed over: it is never
// the parent and never hides the complete one before it.
std::string get_last_recovery_path(const char* session_path, const char* except);

// Whether the job's options still fit the parent at last_recovery_path:
// 0 they do; 1 a new data store is in use (formats 3 and 4); -1 no parent,
// its configuration cannot be read, or the password, algorithm or
// compression level differs.
int check_option(s_zel_options_* zel_option, const char* last_recovery_path);

// The name under which the engine stores a disk's image: for output
// formats 3 to 5 the ten-digit checksum of the disk-image UUID, else the
// UUID's text.
std::string ParentImageName(const UINT8* disk_id, int format);

class ZelImageHelper {
public:
    // options: the block the job hands the engine, or null (a job without
    // compression and crypt options). jobFormat: the job's output format,
    // which names the images whether or not the block is handed on.
    ZelImageHelper(const char* recovery_path, s_zel_options_* options, int jobFormat);
    ~ZelImageHelper();
    ZelImageHelper(const ZelImageHelper&) = delete;
    ZelImageHelper& operator=(const ZelImageHelper&) = delete;

    // 0 connected; 2 not tried because the options changed (or there is no
    // parent); else the engine's connect result, or -1.
    int connect();
    bool is_connected() const { return m_connected; }
    // 1 when the parent holds an image of the disk with exactly that size.
    int check_verify(UINT8* parent_id, UINT64 volume_size);
    // Opens the parent's image of the disk for reading: 0, or -1.
    int open_image(UINT8 parent_id[16]);
    // Closes it; always 0.
    int close_image();
    // Reads buf_size bytes of the open image at offset; *readed_size is
    // fewer where the image ends. 0 or -1.
    int read_data(UINT8* buf, UINT32 buf_size, const INT64& offset, UINT32* readed_size);
    // The same from a block of the image's index block size.
    int read_data(UINT8* buf, UINT32 buf_size, UINT64 block_no, INT64* offset, UINT32* readed_size);
    // 1 when the open image's index marks the block used.
    int test_block(const UINT64& block_no);

    // true when check_option found the options unchanged at construction.
    bool option_no_change = false;

private:
    std::string ImageName(const UINT8* disk_id) const;

    ZELHandle m_zel_handle = nullptr;
    bool m_connected = false;
    std::list<ZELVolumeImageDef> m_image_list;
    std::string m_recovery_path;
    s_zel_options_* m_zel_option = nullptr;  // borrowed
    ZELRecoveryPointConfigDef m_rpConfig;
    int m_format = ZEL_TROV_F;
};
