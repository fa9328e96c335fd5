// Commands with root rights through `su` or `sudo` on a pseudo-terminal.
//
// A password is written only to answer a password prompt, and only while the
// terminal does not echo (so it never shows up in captured output or in the
// log). A child that overstays its time-out is killed and reaped.

#include "zelprivexec.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "trovcpp/ptychild.h"
#include "trovcpp/process.h"
#include "zelcmd.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

using trov::ContainsNoCase;
using trov::PtyChild;

// One allowance of this many seconds covers the whole prompt phase; each wait gets only what
// remains of it.
constexpr int kPromptWaitSeconds = 30;
// Bounds how many password answers ExecuteCmdInteractively writes before it moves on to waiting.
constexpr int kMaxAnswers = 4;
// For su the limit applies to the whole composed command, exports included, not only to the
// caller's text.
constexpr size_t kMaxArgument = 2046;  // longest argument the runners pass on
// Appended to the caller's PATH, and the result is quoted as one value.
constexpr const char kSuPathTail[] = ":/sbin:/bin:/usr/bin:/usr/sbin:/usr/local/sbin:/usr/local/bin";
constexpr const char kChangePassword[] = "Changing password for";
// The most output read in one go once the child has ended; TerminalText still keeps only its own
// limit of it.
constexpr size_t kCaptureLimit = 1 << 20;

bool IsPasswordPrompt(const std::string& chunk) {
    // Case is ignored. "Sorry, try again.\nPassword:" read as one chunk is not answered, because
    // it also holds "try again".
    return ContainsNoCase(chunk, "Password") && !ContainsNoCase(chunk, "try again");
}

// A text the POSIX shell reads back as exactly value.
std::string ShellQuote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        // Each quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// What the terminal showed since the last password answer (the command's
// output), bounded, and whether a forced password change was announced.
class TerminalText {
public:
    explicit TerminalText(size_t limit) : limit_(limit) {}
    // Only the captured text is cleared. The recent window and the change-password flag survive,
    // so an announcement seen before an answer still counts.
    void Restart() { text_.clear(); }
    void Add(const std::string& chunk) {
        std::string window = recent_ + chunk;
        if (window.find(kChangePassword) != std::string::npos) changePassword_ = true;
        // The last 64 characters are kept, so the announcement is still found when it is split
        // between two chunks; it is shorter than 64.
        recent_ = window.size() > 64 ? window.substr(window.size() - 64) : window;
        // Only what fits under the limit is kept: with a limit of 4096, 4000 bytes held and a
        // 200-byte chunk, 96 bytes are appended.
        if (text_.size() < limit_) text_.append(chunk, 0, limit_ - text_.size());
    }
    const std::string& text() const { return text_; }
    bool changePassword() const { return changePassword_; }

private:
    size_t limit_;
    std::string text_;
    std::string recent_;
    bool changePassword_ = false;
};

void StoreText(char* output, int outputSize, const std::string& text) {
    if (!output || outputSize < 1) return;
    // At most outputSize - 1 bytes are copied, so a size of 1 stores an empty string.
    size_t n = text.size() < (size_t)outputSize - 1 ? text.size() : (size_t)outputSize - 1;
    memcpy(output, text.data(), n);
    output[n] = '\0';
}

// ENOENT gives 127 and any other error gives 126, the shell's codes for "not found" and "cannot
// run".
int ExecFailureStatus(int err) { return err == ENOENT ? 127 : 126; }

// Codes of the wait phase, which differ between the runners.
struct WaitCodes {
    int waitFailed;   // blocking wait failed
    int checkFailed;  // a check of the timed wait failed
    int timedOut;
};

// The wait phase shared by the runners. Returns true with result set when
// the call is over; false with status set when the child ended normally or
// by a signal.
bool WaitForChild(PtyChild& child, const char* fn, int mytimeout, const WaitCodes& codes, TerminalText& shown,
                  char* output, int outputSize, int& status, int& result) {
    ZEL_LOG(3, "waiting for process %d\n", (int)child.pid());
    auto sink = [&](const std::string& chunk) { shown.Add(chunk); };
    // A time-out below 1 is passed as 0, the blocking wait. A return of 1 means the child ended
    // with status set; any other non-negative return is a time-out.
    int r = child.ReapDraining(mytimeout < 1 ? 0 : mytimeout, status, sink);
    if (r < 0) {
        ZEL_LOG(0, "%s: failed to wait child exit(%d).\n", fn, errno);
        result = mytimeout < 1 ? codes.waitFailed : codes.checkFailed;
        return true;
    }
    if (r == 1) return false;

    // Timed out: a newline may bring up what the terminal is waiting for.
    if (!child.WriteAll("\n")) ZEL_LOG(0, "%s: Failed to write new line.\n", fn);
    std::string more = child.ReadAvailable(255, 1000);
    shown.Add(more);
    ZEL_LOG(3, "%s: read %s\n", fn, more.c_str());
    // The child is killed and reaped before the result is chosen, so none is left behind on either
    // path.
    child.KillAndReap();
    if (shown.changePassword()) {
        ZEL_LOG(0, "%s: need change password.\n", fn);
        // A forced password change gives "1" in the buffer and result 1, apart from the negative
        // failure codes.
        StoreText(output, outputSize, "1");
        result = 1;
        return true;
    }
    ZEL_LOG(0, "%s: wait for child (%d) timed out.\n", fn, (int)child.pid());
    result = codes.timedOut;
    return true;
}

// After a normal end: the command's output into the caller's buffer,
// cleaned; the failing command's last words into the log.
int FinishOutput(PtyChild& child, const char* fn, int code, TerminalText& shown, char* output, int outputSize) {
    shown.Add(child.ReadAvailable(kCaptureLimit, 200));
    if (output && outputSize > 0) {
        StoreText(output, outputSize, shown.text());
        ProcessSudoOutput(output, outputSize);
    }
    if (code != 0) {
        // Only the last 2047 characters of a failing command's output go to the log.
        std::string tail = shown.text().size() > 2047 ? shown.text().substr(shown.text().size() - 2047)
                                                       : shown.text();
        ZEL_LOG(3, "%s: read %s\n", fn, tail.c_str());
    }
    ZEL_LOG(3, "%s: process %d exited (%d).\n", fn, (int)child.pid(), code);
    return code;
}

// With no usable buffer, 4096 bytes are still captured for the log.
size_t CaptureLimit(int outputSize) { return outputSize > 0 ? (size_t)outputSize : 4096; }

}  // namespace

extern "C" {

// Returns -1 for bad arguments, -3 when the start fails, -4 when a wait for the terminal fails,
// and -6 when writing fails. It returns -9, -7 or -8 from the wait phase, -10 for a signal, 1 for
// a forced password change, and otherwise the command's exit status; 0 when not blocking.
int ExecuteCmdInteractively(char** argv, const char* pwd, int block, int mytimeout, char* output,
                            int outputSize) {
    static const char* fn = "ExecuteCmdInteractively";
    if (!argv || !argv[0] || !argv[0][0]) {
        ZEL_LOG(3, "%s: argment is empty.\n", fn);
        return -1;
    }
    std::vector<std::string> args;
    for (char** a = argv; *a; ++a) {
        if (strlen(*a) > kMaxArgument) {
            ZEL_LOG(0, "%s: argument longer than %d characters refused.\n", fn, (int)kMaxArgument);
            return -1;
        }
        args.emplace_back(*a);
    }
    // An empty password counts as none, and a prompt is then answered with a bare newline.
    bool hasPwd = pwd && *pwd;
    if (!hasPwd) ZEL_LOG(3, "%s: no password for current user, try sudo with ssh key.\n", fn);

    trov::DefaultSigchld defaultSigchld;
    trov::Allowance allowance(trov::PtyOutputWait(kPromptWaitSeconds));
    PtyChild child;
    auto onExecFailure = [](int err, char* const* av) {
        ZEL_LOG(0, "%s: failed to execute cmd: %s(%s).\n", "ExecuteCmdInteractively", av[1] ? av[1] : "",
                strerror(err));
        // The failing exec's errno is mapped to 127 or 126.
        return ExecFailureStatus(err);
    };
    if (!child.Start(args, onExecFailure)) {
        ZEL_LOG(0, "%s: failed to fork pty(%d).\n", fn, errno);
        return -3;
    }

    TerminalText shown(CaptureLimit(outputSize));
    int answered = 0;
    while (answered < kMaxAnswers) {
        int r = child.WaitReadable(allowance.RemainingMs(), fn);
        for (int polls = 1; r == 0; ++polls) {
            ZEL_LOG(4, "%s: no data from tty output.\n", fn);
            // The first wait uses the remaining allowance. When blocking, up to 15 more zero-time
            // polls follow; otherwise one empty wait ends the prompt phase.
            if (polls >= (block == 1 ? 16 : 1)) break;
            r = child.WaitReadable(0, fn);
        }
        if (r < 0) {
            ZEL_LOG(0, "%s: failed to excecute select(%d).\n", fn, errno);
            return -4;
        }
        // No output ends the answering and moves on to the wait phase.
        if (r == 0) break;
        char buf[256];
        if (child.ReadChunk(buf) <= 0) {
            ZEL_LOG(3, "%s: failed to read tty output(%d), maybe the command has no output, continue.\n", fn,
                    errno);
            break;
        }
        std::string chunk = buf;
        shown.Add(chunk);
        ZEL_LOG(3, "%s: tty output is: %s\n", fn, buf);
        if (!IsPasswordPrompt(chunk)) continue;
        // With echo still on, the prompt is left unanswered and does not count toward kMaxAnswers.
        if (!child.EchoOff()) {
            ZEL_LOG(3, "%s: the terminal echoes its input, no password written.\n", fn);
            continue;
        }
        int w = child.WaitWritable(allowance.RemainingMs(), fn);
        if (w < 0) {
            ZEL_LOG(0, "%s: failed to excecute select(%d).\n", fn, errno);
            return -4;
        }
        // A terminal not yet writable is only logged; the write is still tried.
        if (w == 0) ZEL_LOG(3, "%s: output isn't ready.\n", fn);
        if (hasPwd) {
            ZEL_LOG(3, "write password to tty: %d\n", (int)strlen(pwd));
        } else {
            ZEL_LOG(3, "%s: its ssh key auth but requires password, it happends for sudo -v on redhat 7 or above "
                       "version.\n",
                    fn);
        }
        if (!child.WriteAll(hasPwd ? std::string(pwd) + "\n" : std::string("\n"))) {
            ZEL_LOG(0, "%s: failed to write password(%d).\n", fn, errno);
            return -6;
        }
        ++answered;
        // The captured text restarts, so the caller gets what came after the last answer.
        shown.Restart();
        if (child.WaitReadable(allowance.RemainingMs(), fn) > 0 && child.ReadChunk(buf) > 0) {
            shown.Add(buf);
            ZEL_LOG(3, "%s: read after write password: %s\n", fn, buf);
        }
    }

    if (block != 1) {
        // Not blocking: the child is left running and 0 is returned whatever it does later.
        child.Detach();
        return 0;
    }
    int status = 0, result = 0;
    if (WaitForChild(child, fn, mytimeout, {-9, -7, -8}, shown, output, outputSize, status, result)) return result;
    if (WIFSIGNALED(status)) {
        ZEL_LOG(0, "%s:chile %d exits abnormally(%d).\n", fn, (int)child.pid(), status);
        return -10;
    }
    return FinishOutput(child, fn, WEXITSTATUS(status), shown, output, outputSize);
}

int SuperExecuteCmdEx(const char* user, const char* pwd, const char* cmd, int block, int mytimeout,
                      char* output, int outputSize) {
    static const char* fn = "SuperExecuteCmdEx";
    if (!user || !pwd) return -1;
    // A leading '-' is refused because su would read it as an option.
    if (user[0] == '-') {
        ZEL_LOG(0, "%s: refuse user name (%s): su would take it as an option.\n", fn, user);
        return -1;
    }
    std::string command;
    // PATH is exported only inside this branch, that is, only when LD_LIBRARY_PATH is set.
    if (const char* ld = getenv("LD_LIBRARY_PATH")) {
        command += "export LD_LIBRARY_PATH=" + ShellQuote(ld) + "; ";
        if (const char* path = getenv("PATH")) command += "export PATH=" + ShellQuote(std::string(path) + kSuPathTail) + "; ";
    }
    // A null command runs "id".
    command += cmd ? cmd : "id";
    // The check comes after the exports are added, so long environment values alone can get a
    // command refused.
    if (command.size() > kMaxArgument) {
        ZEL_LOG(0, "%s: command longer than %d characters refused.\n", fn, (int)kMaxArgument);
        return -1;
    }
    ZEL_LOG(3, "%s: execute command (%s)\n", fn, command.c_str());

    trov::DefaultSigchld defaultSigchld;
    trov::Allowance allowance(trov::PtyOutputWait(kPromptWaitSeconds));
    PtyChild child;
    auto onExecFailure = [](int err, char* const* av) {
        // av[3] is the command, per the argument vector su, user, -mc, command; the raw errno is
        // returned.
        ZEL_LOG(0, "%s: failed to execute cmd: %s(%d).\n", "SuperExecuteCmdEx", av[3], err);
        return err;
    };
    if (!child.Start({"su", user, "-mc", command}, onExecFailure)) {
        ZEL_LOG(0, "%s: failed to fork pty(%d).\n", fn, errno);
        return -1;
    }

    ZEL_LOG(0, "%s: select....\n", fn);
    // Only one chunk is read before deciding, so the prompt must be in the first output.
    int r = child.WaitReadable(allowance.RemainingMs(), fn);
    if (r < 0) {
        ZEL_LOG(0, "%s: failed to excecute select(%d).\n", fn, errno);
        return -2;
    }
    if (r == 0) {
        ZEL_LOG(0, "%s: no data from tty output.\n", fn);
        return -5;
    }
    char buf[256];
    if (child.ReadChunk(buf) <= 0) {
        ZEL_LOG(0, "%s: failed to read tty output(%d).\n", fn, errno);
        return -3;
    }
    TerminalText shown(CaptureLimit(outputSize));
    shown.Add(buf);
    ZEL_LOG(3, "tty output is: %s\n", buf);
    // At most one password is written here, unlike the loop in ExecuteCmdInteractively.
    if (IsPasswordPrompt(buf) && child.EchoOff()) {
        if (!child.WriteAll(std::string(pwd) + "\n")) {
            ZEL_LOG(0, "%s: failed to write password(%d).\n", fn, errno);
            return -4;
        }
        shown.Restart();
        if (child.WaitReadable(allowance.RemainingMs(), fn) > 0 && child.ReadChunk(buf) > 0) {
            shown.Add(buf);
            ZEL_LOG(3, "%s: read after write password: %s\n", fn, buf);
        }
    } else {
        ZEL_LOG(3, "%s: no password prompt on the terminal, no password written.\n", fn);
    }

    if (block != 1) {
        child.Detach();
        return 0;
    }
    int status = 0, result = 0;
    // Both kinds of wait failure give -6, and a time-out gives -9.
    if (WaitForChild(child, fn, mytimeout, {-6, -6, -9}, shown, output, outputSize, status, result)) return result;
    if (WIFSIGNALED(status)) {
        ZEL_LOG(0, "%s:child exits abnormally(%d).\n", fn, status);
        return -7;
    }
    return FinishOutput(child, fn, WEXITSTATUS(status), shown, output, outputSize);
}

}  // extern "C"

