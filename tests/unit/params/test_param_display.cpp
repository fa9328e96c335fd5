// The usage text, the dump of a record into the debug log and the option
// string rebuilt from a record.
#include <gtest/gtest.h>
#include <string.h>
#include <wordexp.h>

#include <string>
#include <vector>

#include "param_support.h"
#include "trovtest.h"
#include "zellog.h"
#include "zelparam.h"

namespace test_param_display {

using paramtest::Outcome;
using trovtest::TempDir;

namespace {

// The words a POSIX shell makes of text (no command substitution).
std::vector<std::string> ShellWords(const std::string& text) {
    // wordexp splits the text as a POSIX shell would. WRDE_NOCMD turns an unquoted $(...) or
    // backtick into an error instead of running it, and WRDE_UNDEF does the same for an unset
    // variable. Any error yields the single word "<wordexp failed>". A test comparing words then
    // fails with a readable value, and in QuotedForAShellAndParsedBack that lone word also fails
    // the size check.
    wordexp_t w;
    std::vector<std::string> words;
    if (wordexp(text.c_str(), &w, WRDE_NOCMD | WRDE_UNDEF) != 0) return {"<wordexp failed>"};
    // The words are copied out before wordfree releases the buffers they point into.
    for (size_t i = 0; i < w.we_wordc; ++i) words.push_back(w.we_wordv[i]);
    wordfree(&w);
    return words;
}

// Zeroes the whole record so every flag not set here reads 0, then enables a mix of fields. The
// values hold a quote, spaces, a $(...) and a backtick, which the shell-quoting test needs to come
// back unchanged. The three passwords contain the fragments "nas'pw", "enc pw" and "root pw" that
// the tests search for to prove masking.
void FillRecord(st_param& p, const char* program) {
    memset(&p, 0, sizeof p);
    strcpy(p.program_name, program);
    st_session& s = p.session;
    s.session_location_enable = 1;
    strcpy(s.session_location, "/backup/it's here");
    s.session_location_username_enable = 1;
    strcpy(s.session_location_username, "user name");
    s.session_location_passwd_enable = 1;
    strcpy(s.session_location_passwd, "nas'pw $(touch x)");
    s.recovery_point_enable = 1;
    strcpy(s.recovery_point, "node/S1");
    s.include_volumes_enable = 1;
    strcpy(s.include_volumes, "/:/home");
    s.exclude_volumes_enable = 1;
    strcpy(s.exclude_volumes, "/boot");
    s.encrypt_algo_enable = 1;
    strcpy(s.encrypt_algo, "AES256");
    s.encrypt_passwd_enable = 1;
    strcpy(s.encrypt_passwd, "enc pw`id`");
    s.compress_enable = 1;
    s.compress_level = 2;
    s.hostname_enable = 1;
    strcpy(s.hostname, "newname");
    s.network_enable = 1;
    strcpy(s.network, "confignic=eth0;autodhcp=yes");
    p.target.host_enable = 1;
    strcpy(p.target.hostname, "node1");
    p.target.user_enable = 1;
    strcpy(p.target.username, "root");
    p.target.passwd_enable = 1;
    strcpy(p.target.passwd, "root pw");
    p.target.mac_enable = 1;
    p.config.log_file_enable = 1;
    strcpy(p.config.log_file, "run.log");
    p.config.log_level_enable = 1;
    p.config.log_level = 5;
    p.config.remote_enable = 1;
    p.config.rescue_reboot_enable = 1;
    p.config.verbose_enable = 1;
}

// The dump: the log entry from its first line on, without the log's line
// header.
std::string Dump(const std::string& log) {
    // Keeps the leading newline and everything after it, dropping only the header in front.
    // Example: "HDR\nprogram name:[x]" gives "\nprogram name:[x]". Without the marker the whole
    // log is returned, so a failing comparison still shows what was written.
    size_t at = log.find("\nprogram name:[");
    return at == std::string::npos ? log : log.substr(at);
}

}  // namespace

TEST(Usage, HintGoesToStandardErrorOnly) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [](pst_param) {
            // A second argument of 1 asks for the short hint only, which goes to stderr with
            // nothing on stdout.
            display_cmdline_usage("trovbackupvol", 1);
            return 0;
        },
        dir);
    EXPECT_EQ("", o.out);
    EXPECT_EQ("Try 'trovbackupvol --help' for more information.\n", o.err);
}

TEST(Usage, FormChosenByTheProgramName) {
    for (const char* name : {"TROVBACKUP", "trovbackupvol", "voviruvizaz"}) {
        TempDir dir;
        Outcome o = paramtest::RunParse(
            [name](pst_param) {
                display_cmdline_usage(name, 0);
                return 0;
            },
            dir);
        // strcasestr ignores case, so "TROVBACKUP" takes the backup form and "voviruvizaz" the
        // restore form.
        const bool backup = strcasestr(name, "backup") != nullptr;
        const std::string saved = backup ? "trovbackupvol" : "voviruvizaz";
        std::string expected = trovtest::ReadFile(paramtest::ExpectedPath("usage-" + std::string(backup ? "backup" : "restore") + ".txt"));
        // Each saved program name in the expected text is replaced by the name under test. The
        // search resumes after the inserted name, so text just written is never matched again.
        // Example: replacing "trovbackupvol" with "TROVBACKUP" moves at past those 10 characters.
        for (size_t at = 0; (at = expected.find(saved, at)) != std::string::npos; at += strlen(name)) {
            expected.replace(at, saved.size(), name);
        }
        EXPECT_EQ(expected, o.out) << name;
        EXPECT_EQ("", o.err);
    }
}

TEST(Dump, BothFormsWithMaskedPasswords) {
    for (const char* program : {"trovbackupvol", "voviruvizaz"}) {
        TempDir dir;
        Outcome o = paramtest::RunParse(
            [program](pst_param p) {
                FillRecord(*p, program);
                // At level 5 the dump is written. NotWrittenBelowLevelFive shows that at level 4
                // no log file appears at all.
                ZELInitLogger("dump.log", 5);
                display_cmdline_param(p);
                return 0;
            },
            dir);
        // Exactly one log exists, the one named to ZELInitLogger.
        ASSERT_EQ(std::vector<std::string>{"dump.log"}, o.logs);
        const std::string log = o.Log("dump.log");
        const std::string name = std::string("dump-") + program + ".txt";
        EXPECT_EQ(paramtest::Expected(name, Dump(log)), Dump(log));
        // The plain fragments must be absent from the whole log, header lines included, not just
        // from the dump part.
        for (const char* plain : {"nas'pw", "enc pw", "root pw"}) EXPECT_EQ(std::string::npos, log.find(plain));
    }
}

TEST(Dump, NotWrittenBelowLevelFive) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [](pst_param p) {
            FillRecord(*p, "trovbackupvol");
            ZELInitLogger("dump.log", 4);
            display_cmdline_param(p);
            return 0;
        },
        dir);
    EXPECT_TRUE(o.logs.empty());
}

TEST(OptionString, NothingSetLeavesTheTextAlone) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [](pst_param p) {
            // Returns 1 if wrapup_option_param changed the text at all, so the rc check catches
            // even a stray space.
            char text[4096] = "prefix";
            wrapup_option_param(p, text, 0);
            return strcmp(text, "prefix") == 0 ? 0 : 1;
        },
        dir);
    EXPECT_EQ(0, o.rc);
}

TEST(OptionString, MaskedPasswords) {
    TempDir dir;
    // The text leaves the lambda through this file, since the lambda itself hands back only a
    // status code.
    const std::string out = dir / "text";
    Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            strcpy(p->session.session_location, "/backup");
            p->session.session_location_enable = 1;
            p->session.compress_enable = 1;
            p->session.compress_level = 1;
            p->session.encrypt_passwd_enable = 1;
            strcpy(p->session.encrypt_passwd, "secret");
            char text[4096] = "";
            // A third argument of 1 masks passwords as six asterisks. The 0 used in the next test
            // writes them in encrypted form instead.
            wrapup_option_param(p, text, 1);
            trovtest::WriteFile(out, text);
            return 0;
        },
        dir);
    // Each piece starts with a space and string values are single-quoted, while the compression
    // level and the mask are not. Pieces end up two spaces apart, and the comparison is byte for
    // byte.
    EXPECT_EQ(" --sessionlocation '/backup'  --compression 1  --encryptpasswd ******", trovtest::ReadFile(out));
}

// Every value comes back as one shell word, whatever it holds, and the
// passwords in their encrypted form: the string parses back into the same
// record.
TEST(OptionString, QuotedForAShellAndParsedBack) {
    TempDir dir;
    const std::string out = dir / "text";
    Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            FillRecord(*p, "voviruvizaz");
            p->session.include_volumes_enable = 0;  // not together with excludevolumes
            // The text starts with the program name, so words[0] is the program and the session
            // location's value lands in words[2].
            char text[4096] = "voviruvizaz";
            wrapup_option_param(p, text, 0);
            trovtest::WriteFile(out, text);
            return 0;
        },
        dir);
    ASSERT_EQ(0, o.rc);
    const std::string text = trovtest::ReadFile(out);
    // Even unmasked, no plain password appears, because the flag-0 form carries them encrypted.
    for (const char* plain : {"nas'pw", "enc pw", "root pw"}) EXPECT_EQ(std::string::npos, text.find(plain)) << text;

    std::vector<std::string> words = ShellWords(text);
    ASSERT_GT(words.size(), 4u) << text;
    EXPECT_EQ("/backup/it's here", words[2]);
    TempDir parseDir;
    // The words are parsed as a fresh command line, and the passwords come back decrypted to the
    // values FillRecord set.
    Outcome back = paramtest::ParseCommandLine(words, 0, parseDir);
    EXPECT_EQ(0, back.rc) << back.err;
    const st_param& p = *back.rec;
    EXPECT_STREQ("/backup/it's here", p.session.session_location);
    EXPECT_STREQ("user name", p.session.session_location_username);
    EXPECT_STREQ("nas'pw $(touch x)", p.session.session_location_passwd);
    EXPECT_STREQ("/boot", p.session.exclude_volumes);
    EXPECT_EQ(2, p.session.compress_level);
    EXPECT_STREQ("AES256", p.session.encrypt_algo);
    EXPECT_STREQ("enc pw`id`", p.session.encrypt_passwd);
    EXPECT_STREQ("run.log", p.config.log_file);
    EXPECT_EQ(5, p.config.log_level);
    EXPECT_EQ(1, p.config.rescue_reboot_enable);
    EXPECT_EQ(1, p.config.verbose_enable);
    EXPECT_STREQ("newname", p.session.hostname);
    EXPECT_STREQ("confignic=eth0;autodhcp=yes", p.session.network);

    // Through a real shell: nothing in the values runs.
    TempDir shellDir;
    // set -- makes the shell split the text into positional parameters: $1 is the program, $2
    // "--sessionlocation" and $3 its value. The cd runs first, so anything a value might execute
    // would land in shellDir.
    EXPECT_EQ(0, trovtest::Sh("cd '" + shellDir.path() + "' && set -- " + text + " && [ \"$3\" = \"/backup/it's here\" ]"));
    // x would exist only if the $(touch x) in the NAS password, or the backtick in the encryption
    // password, had run.
    EXPECT_FALSE(trovtest::Exists(shellDir / "x"));
}

// Pieces that no longer fit are left out whole: the text stays one valid
// line of shell words within its 4,096 bytes.
TEST(OptionString, BoundedWithoutCuttingAPiece) {
    TempDir dir;
    const std::string out = dir / "text";
    Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            FillRecord(*p, "voviruvizaz");
            // 3000 L's plus 2000 I's cannot both fit in 4096 bytes. The session location comes
            // first and is kept, while the include-volumes piece is dropped whole.
            memset(p->session.session_location, 'L', 3000);
            p->session.session_location[3000] = '\0';
            memset(p->session.include_volumes, 'I', 2000);
            p->session.include_volumes[2000] = '\0';
            char text[4096] = "";
            wrapup_option_param(p, text, 1);
            trovtest::WriteFile(out, text);
            return 0;
        },
        dir);
    const std::string text = trovtest::ReadFile(out);
    // Staying strictly below 4096 leaves room for the terminating zero.
    EXPECT_LT(text.size(), 4096u);
    // No cut-off run of I's remains anywhere in the text.
    EXPECT_EQ(std::string::npos, text.find("IIII"));
    std::vector<std::string> words = ShellWords(text);
    ASSERT_GE(words.size(), 2u);
    // The text started empty, so the first word is an option, not a program name.
    EXPECT_EQ("--sessionlocation", words[0]);
    EXPECT_EQ(std::string(3000, 'L'), words[1]);
    // The user-name piece follows directly after the long location, so the pieces keep their
    // order.
    EXPECT_EQ("--sessionlocationusername", words[2]);
    EXPECT_EQ(std::string::npos, text.find("--includevolumes"));
    // Pieces after the dropped one are still added when they fit.
    EXPECT_NE(std::string::npos, text.find(" --excludevolumes '/boot'"));
}

}  // namespace test_param_display
