// trovjobview: the console view of the backup job that runs on this machine
// (IPC namespace), drawn from its job monitor once a second until the job
// ends: session summary, volumes, a progress line rewritten in place, and
// the statistics at the end.
//
//     trovjobview
//
// Exit status: 0 after the job ended, 1 when no job monitor exists, 2 for
// wrong usage.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Displayer.h"

namespace {

constexpr USHORT kJobRunning = 5;

bool VolumeEnded(UINT32 status) { return status == 1 || status == 2 || status == 3; }

std::string CurrentVolume() {
    const char* name = Displayer::pMonitor->wszDiskName;
    return std::string(name, strnlen(name, sizeof Displayer::pMonitor->wszDiskName));
}

// Shows the progress of the current volume; a volume's finished line only
// once, however long the job stays on it.
class ProgressView {
public:
    void Update() {
        bool ended = VolumeEnded(Displayer::pMonitor->ulJobStatus);
        std::string volume = CurrentVolume();
        if (ended && shownFinished_ && volume == finishedVolume_) return;
        Displayer::show_backup_progress();
        shownFinished_ = ended;
        finishedVolume_ = ended ? volume : std::string();
    }

private:
    bool shownFinished_ = false;
    std::string finishedVolume_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        fprintf(stderr, "usage: %s\n(shows the progress of the running backup job)\n", argv[0]);
        return 2;
    }
    if (Displayer::init(1) != 0) {
        fprintf(stderr, "%s: no job monitor found (no backup job runs here)\n", argv[0]);
        return 1;
    }
    Displayer::show_session_info();
    ProgressView view;
    while (Displayer::get_job_status() == kJobRunning) {
        view.Update();
        sleep(1);
    }
    // The last volume may have ended between two looks.
    view.Update();
    Displayer::exit();
    return 0;
}
