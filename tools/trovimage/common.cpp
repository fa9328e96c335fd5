// Messages, sizes, image lookup and the progress bar of trovimage.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "store/files.h"
#include "imagetool.h"

namespace trovimage {

namespace {
// The bar on the terminal, if any: a problem printed meanwhile takes its line.
Progress* g_bar = nullptr;
}  // namespace

void Problem(const char* fmt, ...) {
    if (g_bar) g_bar->Erase();
    va_list ap;
    va_start(ap, fmt);
    fputs("trovimage: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

std::string HumanSize(uint64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    char buf[32];
    snprintf(buf, sizeof buf, unit ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return buf;
}

bool ReadPoint(const std::string& given, const std::string& dir, zelstore::PointInfo* info) {
    const int rc = dir.empty() ? ENOENT : zelstore::ReadPointInfo(dir, *info);
    if (rc == ENOENT || rc == ENOTDIR) {
        Problem("%s is no recovery point", given.c_str());
    } else if (rc) {
        const std::string state = zelstore::JoinPath(dir, zelstore::kStateFile);
        Problem("%s: %s", state.c_str(), zelstore::ReadProblem(state, rc).c_str());
    }
    return rc == 0;
}

bool FindImage(const std::string& pointDir, const std::string& which, zelstore::ImageInfo* info) {
    std::string name = zelstore::BaseName(which);
    for (const char* suffix : {".qcow2", ".image"}) {
        std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            name.resize(name.size() - s.size());
    }
    if (int rc = zelstore::ReadImageInfo(pointDir, name, *info)) {
        const std::string file = zelstore::ImageInfoPath(pointDir, name);
        if (rc == ENOENT) Problem("%s: no image %s", pointDir.c_str(), which.c_str());
        else Problem("%s: %s", file.c_str(), zelstore::ReadProblem(file, rc).c_str());
        return false;
    }
    if (info->state != zelstore::ImageState::Good) {
        Problem("%s: image %s is %s, not complete", pointDir.c_str(), name.c_str(),
                zelstore::ImageStateText(info->state));
        return false;
    }
    return true;
}

static int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Progress::Progress(const char* what, uint64_t total)
    : what_(what), total_(total ? total : 1), shown_(isatty(STDERR_FILENO) != 0) {
    if (shown_) g_bar = this;
}

Progress::~Progress() {
    End();
    if (g_bar == this) g_bar = nullptr;
}

void Progress::Advance(uint64_t done) {
    done_ = done;
    if (!shown_) return;
    int64_t now = NowMs();
    if (onLine_ && now - lastDraw_ < 100) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Finish() {
    done_ = total_;
    if (shown_) Draw();
    End();
    shown_ = false;
}

void Progress::Draw() {
    const int width = 30;
    uint64_t done = done_ > total_ ? total_ : done_;
    int filled = static_cast<int>(done * width / total_);
    char line[256];
    int n = snprintf(line, sizeof line, "%s [%.*s%*s] %3d%% %s / %s", what_.c_str(), filled,
                     "##############################", width - filled, "", static_cast<int>(done * 100 / total_),
                     HumanSize(done).c_str(), HumanSize(total_).c_str());
    size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    width_ = std::max(width_, length);
    fprintf(stderr, "\r%s%*s", line, static_cast<int>(width_ - length), "");
    fflush(stderr);
    onLine_ = true;
}

void Progress::End() {
    if (!onLine_) return;
    fputc('\n', stderr);
    fflush(stderr);
    onLine_ = false;
    width_ = 0;
}

void Progress::Erase() {
    if (!onLine_) return;
    fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    onLine_ = false;
    width_ = 0;
}

}  // namespace trovimage
