// The factory the utility library resolves by name.
#include <atomic>
#include <memory>
#include <string>

#include "client.h"
#include "settings.h"

using zelsvc_standin::Journal;
using zelsvc_standin::Settings;
using zelsvc_standin::StandinClient;

namespace {

// Counts generated cookies across the process; because it is pre-incremented from 0, the first
// client of node n1 without a configured cookie gets standin-n1-1.
std::atomic<int> serial{0};

// Turns a null pointer into (null) so the journal line and generated cookie never read from null.
std::string Str(const char* s) { return s ? s : "(null)"; }

}  // namespace

// Returns a new client the caller owns, or nullptr when settings fail to load, creation is
// refused, or anything throws; the load error text is not passed on.
extern "C" __attribute__((visibility("default"))) ZelsvcClient* CreateZelsvcClientImpl(
    const char* remote, int port, const char* node, const char* job, const char* server,
    const char* token) {
    try {
        Settings settings;
        std::string error;
        if (!zelsvc_standin::LoadSettings(settings, error)) return nullptr;
        // Every request is journaled with all its arguments before the refusal check, so refused
        // ones appear too.
        Journal journal(settings.journal);
        journal.Write("create remote=" + Str(remote) + " port=" + std::to_string(port) +
                      " node=" + Str(node) + " job=" + Str(job) + " server=" + Str(server) +
                      " token=" + Str(token));
        if (settings.refuseCreate) {
            journal.Write("create refused");
            return nullptr;
        }
        std::string cookie = settings.cookie;
        if (cookie.empty()) cookie = "standin-" + Str(node) + "-" + std::to_string(++serial);
        return new StandinClient(std::move(settings), Str(remote), port, std::move(cookie));
    } catch (...) {
        return nullptr;
    }
}
