// Inside the engine stand-in: the connection behind a ZELHandle, the open
// image, failure reporting, fault switches and the call trace.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libzel.h"
#include "store/layout.h"
#include "store/qcow2_reader.h"
#include "store/qcow2_writer.h"
#include "zeljobstate.h"
#include "zellog.h"

namespace zel {

class AsyncWriter;

// An image open on a connection: being written (a new image of the current
// recovery point) or read (an image of the connected parent recovery point).
struct OpenImage {
    // The engine's record of the image begins with its index record;
    // diskHandle points here.
    UINT8 index[ZEL_IMAGE_INDEX_SIZE] = {};

    bool writing = false;
    std::string rpDir;
    zelstore::ImageInfo info;
    std::unique_ptr<zelstore::Qcow2Writer> writer;
    std::unique_ptr<zelstore::Qcow2Reader> reader;
    std::vector<uint8_t> bitmap;  // read images: the stored bitmap
    bool indexSaved = false;
    bool failed = false;
    int failCode = 0;
    int lockFd = -1;              // probe lock on the image's description
    std::mutex io;                // one write at a time (caller and async worker)

    ~OpenImage();
};

// The name of a disk's image: the ten-digit checksum of its UUID for the
// server formats (3 to 5), else the UUID's text.
std::string ImageName(const UINT8* volumeId, int format);

struct ZelConnection {
    enum class Mode { Write, Read };
    Mode mode = Mode::Write;
    ZELHandle handle = nullptr;  // the handle this connection stands behind
    int format = ZEL_TROV_F;  // FormatOf the connection's block and host

    // Write connections: the recovery point being made.
    bool pointOpen = false;
    std::string nodeDir;
    std::string sessionDir;
    std::string pointDir;
    uint32_t pointNumber = 0;
    std::vector<std::string> imagesMade;  // names made on this recovery point

    // Read connections: the recovery point connected to.
    std::string readPointDir;

    std::unique_ptr<OpenImage> image;
    std::unique_ptr<AsyncWriter> async;

    // Job statistics of the connection.
    uint64_t totalBytes = 0;   // bytes handed to the engine
    uint64_t storedBytes = 0;  // bytes stored by finished images
};

ZelConnection* Connection(ZELHandle handle);

// The engine's output format: the option block's; without a block format 3
// when the connection names a server host, else 2.
int FormatOf(PZELOptions options, const char* host);

// Logs a failure at level 0, stores code as the engine's last error and
// returns -1.
int FailAt(const char* file, int line, int code, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define ZEL_FAIL(code, ...) ::zel::FailAt(__FILE__, __LINE__, (code), __func__, __VA_ARGS__)

// A stored file that could not be read (rc from the store's readers): logs
// why ("...: a FIFO, not a regular file") and stores the engine's code for
// it (ZEL_RC_CORRUPT for a file that is no regular file, too large or
// damaged, ZEL_RC_NOT_FOUND for a missing one, else rc); returns -1.
int FailStoredAt(const char* file, int line, const char* func, const std::string& path, int rc);
// The engine's code for a stored file that could not be read, as above.
int StoredFailureCode(int rc);
#define ZEL_FAIL_STORED(path, rc) ::zel::FailStoredAt(__FILE__, __LINE__, __func__, (path), (rc))

// Records 0 as the last error and returns 0.
int Succeed();

// Appends one line to the call trace when the fault switches name one.
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Fault switches, read from TROV_ZEL_FAULTS ("key=value,..." or "@file"
// holding such lines) whenever a connection is made. See README.md.
struct Faults {
    int writeFailAt = 0;        // write_fail=N[:code]
    int writeFailCode = 5;
    int waitResult = 0;         // wait_rc=CODE
    int saveFail = 0;           // save_fail=CODE
    int closeFail = 0;          // close_image_fail=CODE
    int slowWriteMs = 0;        // slow_write_ms=MS
    std::vector<int> holdWrites;  // hold_write=N[/M...]
    std::string holdDir;        // hold_dir=DIR
    bool noLock = false;        // nolock=1
    int connectFail = 0;        // connect_fail=CODE
    long long clockOffset = 0;  // clock_offset=SECONDS: the engine's clock runs that far from the real one
    int settingsFail = 0;       // settings_fail=CODE: ZELUpdateRecoverySetSettings fails with CODE
    std::string trace;          // trace=FILE
    bool traceClock = false;    // trace_clock=1: each trace line starts with CLOCK_MONOTONIC
    bool traceWrites = false;   // trace_writes=1: one trace line per image write
};
// True when every image write is traced (trace_writes=1).
bool TraceWrites();
// resetWrites: a write connection counts its writes from 1 again.
void LoadFaults(bool resetWrites);
const Faults& CurrentFaults();
// The engine's clock (seconds since the epoch): the real time moved by the
// clock_offset switch. Recovery points and images are stamped with it.
uint64_t Now();
// Counts one image write (synchronous or from a chunk) and applies the
// write faults: the failure code to return, or 0.
int CountedWrite();

// Writes bytes at offset into the open image, serialised with other writes.
int WriteImage(ZelConnection* conn, OpenImage* image, const void* data, UINT32 length,
               UINT64 offset);

// Closes the open image of a connection without committing it (the job
// ends or the connection goes away): it stays described as failed.
void AbandonImage(ZelConnection* conn);

// Locks path for writing with an open-file-description record lock held by
// the returned descriptor. 0, ZEL_RC_IMAGE_LOCK_NOT_SUPPORT-like errors are
// reported through *unsupported.
int LockFile(const std::string& path, int* fd, bool* unsupported);

// The node directory of node under the connection's root: 0, or
// ZEL_RC_INVALID_PARAM for a node name that is no plain directory name.
int NodeDirectory(ZELHandle handle, const ZELTargetMachineDef& node, std::string* dir);

// The configuration record of a complete recovery point (closed, its
// 272-byte record whole): 0, or the engine's code with why in *why.
int ReadPointConfig(const std::string& rpDir, ZELRecoveryPointConfigDef* config, std::string* why);

// The recovery point that images of the current one build on: the newest
// complete recovery point of the session directory numbered below it (one
// whose configuration ReadPointConfig reads, as GetRecoveryPointInfo does).
// A recovery point that a killed job left open is passed over, never a
// parent, and never hides the complete one before it. Empty when none.
std::string ParentPointDir(const ZelConnection* conn);

}  // namespace zel
