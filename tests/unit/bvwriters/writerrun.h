// Running a writer of the backup program over a test volume, with a
// progress callback that counts, and the activity log of a work directory
// of the test's own.
#pragma once

#include <string>

#include "volumewriter.h"
#include "writerfixture.h"

namespace writertest {

enum class Kind { Sync, Async };
inline const char* KindName(Kind kind) { return kind == Kind::Sync ? "sync" : "async"; }

struct Progress {
    int calls = 0;
    unsigned long long bytes = 0;
};
// What the progress callback counted since the last Reset.
Progress& Counted();
void CountProgress(JOB_MONITOR*, long long bytes);

// The writer's target for volume (the image file as the snapshot device).
WriterTarget TargetOf(const Volume& volume, ZELHandle handle, uint32_t unit);
int RunWriter(Kind kind, const WriterTarget& target);

// Writes one image of the volume into a new recovery point of session and
// saves it: the writer's result (the point is saved only after 0).
int WriteFullImage(Kind kind, zeltest::Engine& session, const Volume& volume, uint32_t unit, uint8_t disk = 1);

// The activity log of the program's work directory (one per test process:
// the library keeps the first work directory it sees), emptied at the start,
// with texts for the writers' messages.
class ActivityLog {
public:
    ActivityLog();
    ~ActivityLog();
    std::string Text() const;
    void Clear() const;
};

// The value of key in an image's description ("state", ...).
std::string ImageState(const std::string& pointDir, const std::string& name);

}  // namespace writertest
