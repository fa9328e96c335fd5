#include "jobwitness.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "trovimage.h"
#include "trovtest.h"

namespace e2e {

namespace {

// The common stamp in a shell script.
constexpr const char* kStamp =
    "stamp=$(perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf \"%.9f\", clock_gettime(CLOCK_MONOTONIC)')\n";

// The pre-job script: its stage into the timeline, one line into the
// scripts' activity log (merged into the job's at its end).
std::string PreJobScript(const std::string& trace) {
    return std::string("#!/bin/sh\n") + kStamp +
           "printf '%s pre-job stage=%s jobid=%s\\n' \"$stamp\" \"$TROV_JOBSTAGE\" \"$TROV_JOBID\" >> '" + trace +
           "'\n"
           "printf '1 0 The e2e pre-job script of job %s ran.\\n' \"$TROV_JOBID\" >> \"$TROV_ACTIVITY_LOG_FILE\"\n";
}

// The post-job script: the result it was given and what the node holds at
// that moment; a copy of the job-result file as it stands then (named by the
// job number the program was started with).
std::string PostJobScript(const std::string& trace) {
    return std::string("#!/bin/sh\n") + kStamp +
           "segment=0; ipcs -m | grep -qi 0xed90f76b && segment=1\n"
           "agent=0; pgrep -x trovagent >/dev/null && agent=1\n"
           "held=$(trovctlemu -d \"$TROV_DRIVER_EMULATION\" list 2>/dev/null | grep -c .)\n"
           "res=$(stat -c %s \"$TARGET_WORK_DIR/logs/linuxtrovjobres\" 2>/dev/null || echo 0)\n"
           "cp \"$TARGET_WORK_DIR/logs/linuxtrovjobres\" \"$(dirname '" +
           trace +
           "')/jobres.$jobID\" 2>/dev/null\n"
           "printf '%s post-job result=%s stage=%s jobid=%s segment=%s trovagent=%s held=%s jobresult=%s\\n' "
           "\"$stamp\" \"$TROV_JOBRESULT\" \"$TROV_JOBSTAGE\" \"$TROV_JOBID\" \"$segment\" \"$agent\" \"$held\" "
           "\"$res\" >> '" +
           trace + "'\n";
}

// "key=value" words of a line into a map.
std::map<std::string, std::string> Words(const std::string& text) {
    std::map<std::string, std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) words[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return words;
}

}  // namespace

int Witnessed::Find(const std::string& source, const std::string& what, int from) const {
    for (size_t i = static_cast<size_t>(std::max(from, 0)); i < timeline.size(); ++i) {
        if (timeline[i].source == source && timeline[i].text.find(what) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string Witnessed::Dump() const {
    std::string text;
    for (const Event& e : timeline) {
        char at[32];
        snprintf(at, sizeof at, "%.6f", e.at);
        text += std::string(at) + " [" + e.source + "] " + e.text + "\n";
    }
    return text;
}

JobWitness::JobWitness(WholeJob& job) : job_(job) {
    const trovtest::BackupvolPlaces& p = job_.box().places();
    InstallScript("trove2e-pre", PreJobScript(p.rec + "/user.trace"));
    InstallScript("trove2e-post", PostJobScript(p.rec + "/user.trace"));
    EngineFaults("");
    Mark();
}

void JobWitness::InstallScript(const std::string& name, const std::string& text) const {
    trovtest::WriteFile(job_.box().places().prepost() + "/" + name, text, 0755);
}

void JobWitness::EngineFaults(const std::string& switches) {
    const std::string trace = "trace=" + job_.box().places().rec + "/engine.trace,trace_clock=1";
    job_.box().env()["TROV_ZEL_FAULTS"] = switches.empty() ? trace : trace + "," + switches;
}

JobOutcome JobWitness::RunWhileHeld(int n, const std::function<JobOutcome()>& run,
                                    const std::function<void()>& during, bool& held) {
    const std::string dir = job_.Dir() + "/hold";
    trovtest::Sh("rm -rf " + trovtest::Quote(dir) + " && mkdir -p " + trovtest::Quote(dir));
    EngineFaults("hold_write=" + std::to_string(n) + ",hold_dir=" + dir);
    JobOutcome outcome;
    std::thread job([&] { outcome = run(); });
    held = false;
    for (int i = 0; i < 2400 && !held; ++i) {
        held = trovtest::Exists(dir + "/held-" + std::to_string(n));
        if (!held) usleep(50000);
    }
    if (held) during();
    trovtest::WriteFile(dir + "/release-" + std::to_string(n), "");
    job.join();
    EngineFaults("");
    return outcome;
}

std::map<std::string, std::string> JobWitness::Keys(const std::vector<std::string>& morePostJob) const {
    std::string post = "trove2e-post";
    for (const std::string& name : morePostJob) post += ":" + name;
    return {{"prejobscripts", "trove2e-pre"}, {"postjobscripts", post}};
}

std::string JobWitness::Trace(const std::string& name) const {
    const trovtest::BackupvolPlaces& p = job_.box().places();
    if (name == "emu") return p.emu + "/trace";
    if (name == "engine") return p.rec + "/engine.trace";
    if (name == "trovagent") return p.rec + "/trovagent.trace";
    if (name == "scripts") return p.rec + "/standins.trace";
    return p.rec + "/user.trace";
}

void JobWitness::Mark() {
    for (const char* source : {"emu", "engine", "trovagent", "scripts", "user"}) {
        struct stat st;
        marks_[source] = stat(Trace(source).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
}

Witnessed JobWitness::Collect() {
    Witnessed seen;
    for (const auto& [source, mark] : marks_) {
        const std::string text = trovtest::ReadFile(Trace(source));
        for (const std::string& line : trovtest::SplitLines(text.size() > mark ? text.substr(mark) : "")) {
            char* end = nullptr;
            const double at = strtod(line.c_str(), &end);
            if (end == line.c_str() || *end != ' ') continue;  // continuation lines (trovagent's env) carry no stamp
            seen.timeline.push_back({at, source, std::string(end + 1)});
        }
    }
    std::stable_sort(seen.timeline.begin(), seen.timeline.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const Event& e : seen.timeline) {
        if (e.source == "emu" && e.text.find(" RELEASE_SNAPSHOT ") != std::string::npos) {
            const std::map<std::string, std::string> words = Words(e.text);
            seen.releases.push_back(atoi(words.count("result") ? words.at("result").c_str() : "-999"));
            const size_t arrow = e.text.rfind("=> ");
            seen.releaseAnswers.push_back(arrow == std::string::npos ? "" : e.text.substr(arrow + 3));
        } else if (e.source == "user" && e.text.rfind("post-job ", 0) == 0) {
            std::map<std::string, std::string> words = Words(e.text);
            seen.postJob.push_back(words["result"]);
            seen.postJobState.push_back(words);
        }
    }
    Mark();
    return seen;
}

std::string CleanupOrderProblem(const Witnessed& seen) {
    struct Step {
        const char* name;
        std::function<bool(const Event&)> is;
    };
    auto line = [](const char* source, const char* text) {
        return [source, text](const Event& e) { return e.source == source && e.text.find(text) != std::string::npos; };
    };
    const Step steps[] = {
        {"snapshot release", line("emu", " RELEASE_SNAPSHOT ")},
        {"parent recovery point's connection", line("engine", "ZELDisconnect session-data")},
        {"udev rules", line("scripts", "trovsysinfo.pl '-udev=clear'")},
        {"agent daemon", line("trovagent", "call stop")},
        {"recovery point deleted or result made",
         [](const Event& e) {
             return e.source == "engine" && (e.text.rfind("ZELDeleteRecoveryPoint", 0) == 0 ||
                                             e.text.rfind("ZELGetRecoveryPointCount", 0) == 0);
         }},
        {"post-job scripts", line("user", "post-job ")},
        {"engine connection", [](const Event& e) { return e.source == "engine" && e.text == "ZELDisconnect"; }},
    };
    // Where each step first shows; a later step may not come before an
    // earlier one.
    double last = 0;
    const char* lastName = nullptr;
    for (const Step& step : steps) {
        const auto found = std::find_if(seen.timeline.begin(), seen.timeline.end(), step.is);
        if (found == seen.timeline.end()) continue;
        if (lastName && found->at < last) return std::string(step.name) + " came before " + lastName;
        last = found->at;
        lastName = step.name;
    }
    // Nothing of the engine after its connection is given back.
    bool disconnected = false;
    for (const Event& e : seen.timeline) {
        if (e.source != "engine") continue;
        if (disconnected) return "the engine was called after the job's disconnect: " + e.text;
        disconnected = e.text == "ZELDisconnect";
    }
    return "";
}

std::string JobWitness::JobResultAtPostJob(int jobid) const {
    return trovtest::ReadFile(job_.box().places().rec + "/jobres." + std::to_string(jobid));
}

std::vector<std::string> ListedRecoveryPoints(const WholeJob& job) {
    std::vector<std::string> points;
    const std::string list = trovtest::ShOutput(trovtest::Quote(trovtest::BuildDir() + "/bin/trovimage") + " list " +
                                                trovtest::Quote(job.Destination()) + " 2>&1");
    for (const std::string& line : trovtest::SplitLines(list)) {
        // "  S0000000001  complete  full  2024-01-01 10:00:00"
        if (line.size() < 15 || line.compare(0, 3, "  S") != 0) continue;
        const size_t state = line.find_first_not_of(' ', 13);
        const size_t end = line.find("  ", state);
        points.push_back(line.substr(2, 11) + " " + line.substr(state, end == std::string::npos ? end : end - state));
    }
    return points;
}

}  // namespace e2e
