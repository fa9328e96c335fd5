// A terminal for console tools under test: a tmux server of the test's own
// (its socket in a directory of the test) with one detached pane of a
// fixed size, whose screen the test reads as text.
//
//     trovtest::TmuxPane pane(dir.path());
//     ASSERT_TRUE(pane.Start(tool + "; echo tool-exit=$?; sleep 600"));
//     ASSERT_TRUE(pane.WaitFor("tool-exit=0"));
//     std::string screen = pane.Screen();
#pragma once

#include <string>

namespace trovtest {

class TmuxPane {
public:
    // The server's socket goes into dir; the server is killed with the pane.
    explicit TmuxPane(const std::string& dir);
    ~TmuxPane();
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    // Runs the shell command in a new detached pane of 160 x 50.
    bool Start(const std::string& command);
    // What the pane shows (tmux capture-pane -p).
    std::string Screen() const;
    // Waits up to seconds for text to show.
    bool WaitFor(const std::string& text, int seconds = 10) const;

private:
    std::string Base() const;
    std::string socket_;
};

// True when tmux is installed.
bool HaveTmux();

// How often part occurs in text.
int CountOf(const std::string& text, const std::string& part);

}  // namespace trovtest
