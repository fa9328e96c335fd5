// Stop signals at random moments. The agent is started a few hundred times
// and stopped each time at another moment: idle, in the middle of a request
// line, during a foreground command, while a background command runs and
// ends, right after a reply, by a reply that meets a closed reader, by the
// end of its input while its backup runs (which it then cancels). Every run
// must end with the status its stop calls for (1) within 5 seconds, however
// the signal falls between the agent's checks and its waits.
//
// TROV_STRESS_SEED=<n> repeats the moments of an earlier run;
// TROV_STRESS_RUNS=<n> sets the number of runs of every case.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "agent_sandbox.h"
#include "ea.h"
#include "trovtest.h"

using namespace eatest;

namespace {

using Clock = std::chrono::steady_clock;

// The moment the stop comes.
enum class Moment {
    kIdle,        // after a reply, a little later
    kMidLine,     // half a request line has arrived
    kForeground,  // a silent command runs (or has just ended)
    kBackground,  // a background command runs and ends meanwhile
    kAfterReply,  // as soon as the reply is read
};

// How the agent is told to stop.
enum class Stop { kSighup, kSigalrm, kParentDeath, kSigpipe, kEndOfInput, kAnySignal };

struct StressCase {
    const char* name;
    Moment moment;
    Stop stop;
    int runs;  // a run takes some 30 ms, one with a background command more than a second
};

void PrintTo(const StressCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kExitWithinMs = 5000;

unsigned Seed() {
    static const unsigned seed = [] {
        const char* text = getenv("TROV_STRESS_SEED");
        return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : static_cast<unsigned>(time(nullptr));
    }();
    return seed;
}

int Runs(const StressCase& c) {
    const char* text = getenv("TROV_STRESS_RUNS");
    return text && *text ? atoi(text) : c.runs;
}

// A random pause: none, a few microseconds (where the gaps between a check
// and a wait are), or up to maxMs.
std::string Pause(std::mt19937& random, int maxMs) {
    switch (random() % 3) {
        case 0:
            return "none";
        case 1: {
            const unsigned us = random() % 500;
            const auto end = Clock::now() + std::chrono::microseconds(us);
            while (Clock::now() < end) {
            }
            return std::to_string(us) + " us";
        }
        default: {
            const unsigned ms = random() % (maxMs + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return std::to_string(ms) + " ms";
        }
    }
}

const char* StopName(Stop stop) {
    switch (stop) {
        case Stop::kSighup: return "SIGHUP";
        case Stop::kSigalrm: return "SIGALRM";
        case Stop::kParentDeath: return "parent death";
        case Stop::kSigpipe: return "SIGPIPE";
        case Stop::kEndOfInput: return "end of input";
        default: return "?";
    }
}

void SendStop(Agent& agent, Stop stop) {
    switch (stop) {
        case Stop::kSighup: kill(agent.pid(), SIGHUP); break;
        case Stop::kSigalrm: kill(agent.pid(), SIGALRM); break;
        case Stop::kParentDeath: kill(agent.parent(), SIGKILL); break;
        case Stop::kSigpipe:
            agent.CloseOutput();
            agent.Send(99, PING, PingParam("nobody reads this"));
            break;
        case Stop::kEndOfInput: agent.CloseInput(); break;
        default: break;
    }
}

// One start and stop of the agent; a failure with the details when it did
// not end as it should.
void RunOnce(const StressCase& c, std::mt19937& moments, int run) {
    Stop stop = c.stop;
    if (stop == Stop::kAnySignal) {
        const Stop signals[] = {Stop::kSighup, Stop::kSigalrm, Stop::kParentDeath};
        stop = signals[moments() % 3];
    }
    // The run goes on in a process of its own: its moments come from a
    // seed drawn here, so that the next run gets others.
    const unsigned runSeed = moments();
    RunSandboxed([&](const Places& p) {
        std::mt19937 random(runSeed);
        Agent agent(p);
        // The first reply: the agent has set itself up and serves.
        Json pong(agent.Call(PING, PingParam("x")));
        ASSERT_TRUE(pong);
        std::string pause = "none";
        switch (c.moment) {
            case Moment::kIdle:
                pause = Pause(random, 30);
                break;
            case Moment::kMidLine:
                agent.Write("{\"ver\": 1, \"type\": 1, \"seq\": 2, \"fn\": 1, \"sta");
                pause = Pause(random, 30);
                break;
            case Moment::kForeground:
                agent.Send(2, EXECCMD, ExecParam("sleep 0.1", false, false));
                pause = Pause(random, 200);
                break;
            case Moment::kBackground: {
                Json started(agent.Call(EXECCMD, ExecParam("true", false, true)));
                pause = Pause(random, 1500);  // the command ends after about a second
                break;
            }
            case Moment::kAfterReply:
                break;
        }
        if (stop == Stop::kEndOfInput) {
            // The backup runs and can hear a cancel (its pid is out); a
            // cancel that comes before has a test of its own.
            Json started(agent.Call(EXECCMD, ExecParam("trovbackupvol --run", false, true)));
            ASSERT_GT(StandinPid(p, "trovbackupvol"), 0);
            pause = Pause(random, 1500);
        }
        const auto sent = Clock::now();
        SendStop(agent, stop);
        const int code = agent.WaitExit(kExitWithinMs);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        if (code != 1) {
            ADD_FAILURE() << c.name << " run " << run << " (seed " << Seed() << "): " << StopName(stop)
                          << " after a pause of " << pause << ": exit code " << code << " after " << ms
                          << " ms (1 expected within " << kExitWithinMs << " ms)\n--- processes ---\n"
                          << trovtest::ShOutput("ps -eo pid,ppid,stat,wchan:24,args") << "--- agent log ---\n"
                          << trovtest::ReadFile(p.log()) << "--- standard error ---\n"
                          << agent.Errors();
        }
    });
}

class AgentStopStress : public ::testing::TestWithParam<StressCase> {};

INSTANTIATE_TEST_SUITE_P(
    Moments, AgentStopStress,
    ::testing::Values(StressCase{"SignalWhileIdle", Moment::kIdle, Stop::kAnySignal, 50},
                      StressCase{"SignalInTheMiddleOfALine", Moment::kMidLine, Stop::kAnySignal, 50},
                      StressCase{"SignalDuringAForegroundCommand", Moment::kForeground, Stop::kAnySignal, 40},
                      StressCase{"SignalWhileABackgroundCommandEnds", Moment::kBackground, Stop::kAnySignal, 30},
                      StressCase{"SignalRightAfterAReply", Moment::kAfterReply, Stop::kAnySignal, 50},
                      StressCase{"ReplyToAClosedReader", Moment::kIdle, Stop::kSigpipe, 40},
                      StressCase{"EndOfInputWhileTheBackupRuns", Moment::kAfterReply, Stop::kEndOfInput, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AgentStopStress, EveryRunEndsWithOneWithinFiveSeconds) {
    const StressCase c = GetParam();
    // Each case has moments of its own, repeatable from the seed.
    std::seed_seq seq{Seed(), static_cast<unsigned>(c.moment), static_cast<unsigned>(c.stop)};
    std::mt19937 random(seq);
    const int runs = Runs(c);
    for (int run = 0; run < runs; ++run) {
        RunOnce(c, random, run);
        if (HasFailure()) break;
    }
}

}  // namespace
