#include "tmuxpane.h"

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "trovimage.h"
#include "trovtest.h"

namespace trovtest {

TmuxPane::TmuxPane(const std::string& dir) : socket_(dir + "/tmux.sock") { unsetenv("TMUX"); }

TmuxPane::~TmuxPane() { Sh(Base() + " kill-server >/dev/null 2>&1"); }

std::string TmuxPane::Base() const { return "tmux -S " + Quote(socket_); }

bool TmuxPane::Start(const std::string& command) {
    return Sh(Base() + " -f /dev/null new-session -d -x 160 -y 50 " + Quote(command)) == 0;
}

std::string TmuxPane::Screen() const { return ShOutput(Base() + " capture-pane -p"); }

bool TmuxPane::WaitFor(const std::string& text, int seconds) const {
    for (int i = 0; i < seconds * 10; ++i) {
        if (Screen().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool HaveTmux() { return Sh("command -v tmux >/dev/null 2>&1") == 0; }

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace trovtest
