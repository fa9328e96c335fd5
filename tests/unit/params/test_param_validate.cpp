// The option validators and the cross-option checks with their report.
// The validators only add to the error map, which each test empties first;
// the report and the checks that print run in a child.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "param_support.h"
#include "trovtest.h"
#include "zelparam.h"

namespace test_param_validate {

using trovtest::TempDir;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies every entry of the global error map in its iteration order and then empties the map, so
// each table row starts clean and comparing against the expected list checks both the count and
// the order of the entries.
Entries TakeErrors() {
    Entries entries(errorMessageMap.begin(), errorMessageMap.end());
    errorMessageMap.clear();
    return entries;
}

}  // namespace

// Returns 0 to accept and -1 to reject. From the rows: one to four dotted parts are accepted and
// "010" passes, but "00" and "000" fail. Parts above 255, a fifth part, empty parts, surrounding
// blanks, signs, letters and the empty string are all rejected.
TEST(ValidateIP, Table) {
    const std::pair<const char*, int> rows[] = {
        {"0.0.0.0", 0},     {"255.255.255.255", 0}, {"10", 0},          {"10.1", 0},        {"10.1.2", 0},
        {"10.1.2.3", 0},    {"010.1.1.1", 0},       {"00.1.1.1", -1},   {"000.1.1.1", -1},  {"1.2.3.256", -1},
        {"1234.1.1.1", -1}, {"1.2.3.4.5", -1},      {"1.2.3.4.", -1},   {".1.2.3", -1},     {"1..2.3", -1},
        {"", -1},           {" 1.2.3.4", -1},       {"1.2.3.-4", -1},   {"a.b.c.d", -1},    {"1.2.3.4 ", -1},
    };
    for (const auto& [ip, rc] : rows) EXPECT_EQ(rc, ValidateIP(ip)) << "'" << ip << "'";
    EXPECT_EQ(-1, ValidateIP(nullptr));
    // ValidateIP reports only through its return value, so none of the rejected rows above may
    // leave an entry in the error map.
    EXPECT_TRUE(errorMessageMap.empty());
}

TEST(ValidateHostname, Table) {
    errorMessageMap.clear();
    // name64 is 'a' plus 63 'b's, 64 characters in all, the longest name accepted. name65 adds one
    // more character and must produce the "longer than [64]" message.
    const std::string name64 = "a" + std::string(63, 'b');
    const std::string name65 = name64 + "c";
    const struct {
        std::string value;
        int rc;
        std::string message;
    } rows[] = {
        {"", -1, "The value of option:[hostname] is empty."},
        {"9node", -1, "The value:[9node] of option:[hostname] can't start with digit."},
        {name65, -1, "The value:[" + name65 + "] of option:[hostname] is longer than [64]."},
        {name64, 0, ""},
        {"web_01", -1, "The value:[web_01] of option:[hostname] should include only digits, letters, '.', '-'."},
        {"wéb", -1, "The value:[wéb] of option:[hostname] should include only digits, letters, '.', '-'."},
        {"web-01.lan", 0, ""},
    };
    // Each failing row must add exactly one entry, keyed by the option name passed as the second
    // argument. The rows show the checks in order: empty, leading digit, length, then characters
    // other than digits, letters, '.' and '-'. Both '_' and a non-ASCII byte fail that last check.
    for (const auto& row : rows) {
        EXPECT_EQ(row.rc, ValidateHostname(row.value.c_str(), "hostname")) << row.value;
        Entries expected;
        if (!row.message.empty()) expected.emplace_back("hostname", row.message);
        EXPECT_EQ(expected, TakeErrors()) << row.value;
    }
    // A null value is rejected like the empty string and also leaves exactly one entry.
    EXPECT_EQ(-1, ValidateHostname(nullptr, "hostname"));
    EXPECT_EQ(1u, TakeErrors().size());
}

// All six C whitespace characters are stripped from both ends while the inner blank of "x y"
// stays. A string made only of whitespace ends up empty.
TEST(TrimOption, WhiteSpaceAtBothEnds) {
    std::string s = " \t\n\v\f\r x y \r\n";
    TrimOption(s);
    EXPECT_EQ("x y", s);
    s = " \t \n";
    TrimOption(s);
    EXPECT_EQ("", s);
}

// The input is a list of key=value sections split on ';', with blanks around keys and values
// trimmed. Keys are case-sensitive, so "Autodhcp" is an unknown section and autodhcp then counts
// as missing. Values are not, so "YES" passes. Unknown keys, empty values, a missing '=' and an
// empty key are each reported as an invalid section. An empty piece between ";;" is skipped, but a
// blank-only piece is reported as section:[]. Several messages under the one key "network" must
// come in the listed order.
TEST(ValidateNetworkOption, Table) {
    errorMessageMap.clear();
    auto section = [](const std::string& s) { return "Invalid network option section:[" + s + "]."; };
    const std::string mustNic = "Network configration option [confignic] must be specified.";
    const std::string mustDhcp = "Network configration option [autodhcp] must be specified.";
    const std::string notCompatible =
        "Network configration options [ipaddr], [netmask], [gateway] are not compatible with [autodhcp=yes].";
    const std::string needBoth = "Network configration options [ipaddr], [netmask] must be specified when [autodhcp=no].";
    auto badIp = [](const std::string& key, const std::string& value) {
        return "Network configration option [" + key + "] with invalid ip address format:[" + value + "].";
    };
    const std::string yesNo = "Network configration option [autodhcp]  must be specified as \"yes\" or \"no\".";
    const struct {
        std::string text;
        std::vector<std::string> messages;
    } rows[] = {
        {"confignic=eth0;autodhcp=YES", {}},
        {"Autodhcp=yes;confignic=eth0", {section("Autodhcp=yes"), mustDhcp}},
        {" confignic = eth0 ; autodhcp = no ; ipaddr = 10.0.0.5 ; netmask = 255.255.255.0 ;", {}},
        {"confignic=eth0;autodhcp=yes;gateway=10.0.0.1", {notCompatible}},
        {"confignic=eth0;autodhcp=no;ipaddr=10.0.0.5", {needBoth}},
        {"confignic=eth0;autodhcp=no;ipaddr=10.0.0.5;gateway=10.0.0.300", {needBoth, badIp("gateway", "10.0.0.300")}},
        {"confignic=eth0;autodhcp=no;ipaddr=10.0.0.999;netmask=255.255.255.0.0",
         {badIp("ipaddr", "10.0.0.999"), badIp("netmask", "255.255.255.0.0")}},
        {"autodhcp=no;ipaddr=10.0.0.5;netmask=255.255.255.0", {mustNic}},
        {"confignic=eth0;autodhcp=maybe", {yesNo}},
        {"confignic=eth0", {mustDhcp}},
        {"confignic=eth0;autodhcp=yes;dns=1.1.1.1;ipaddr=", {section("dns=1.1.1.1"), section("ipaddr=")}},
        {"confignic=eth0;  ;autodhcp=yes", {section("")}},
        {"confignic=eth0;;autodhcp=yes;", {}},
        {"confignic=eth0;autodhcp=no;ipaddr=10.0.0.5;ipaddr=10.0.0.6;netmask=255.0.0.0", {}},
        {"confignic=eth0;autodhcp=no;ipaddr=10.0.0.5;ipaddr=1.2.3.4.5;netmask=255.0.0.0", {badIp("ipaddr", "1.2.3.4.5")}},
        {"noequals;confignic=eth0;autodhcp=yes", {section("noequals")}},
        {"=x;confignic=eth0;autodhcp=yes", {section("=x")}},
    };
    for (const auto& row : rows) {
        // Returns 0 exactly when a row expects no message, and -1 otherwise.
        EXPECT_EQ(row.messages.empty() ? 0 : -1, ValidateNetworkOption(row.text.c_str(), "network")) << row.text;
        Entries expected;
        for (const std::string& m : row.messages) expected.emplace_back("network", m);
        EXPECT_EQ(expected, TakeErrors()) << row.text;
    }
    // The empty string gets the generic "is empty" message rather than any of the section checks.
    EXPECT_EQ(-1, ValidateNetworkOption("", "network"));
    EXPECT_EQ((Entries{{"network", "The value of option:[network] is empty."}}), TakeErrors());
}

TEST(GetNetworkOptionDetails, ParsesIntoTheCallersMap) {
    TempDir dir;
    // Runs in a child because the function writes to a log file. ZEL_LOG_BASE_DIR is set first so
    // that the log lands under the temporary directory read at the end.
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        setenv("ZEL_LOG_BASE_DIR", dir.path().c_str(), 1);
        mapContent settings = {{"old", "value"}};
        // Empty input fails before the caller's map is touched, so the "old" entry is still there.
        CHILD_EXPECT(get_network_option_details("", settings) == -1);
        CHILD_EXPECT(settings.size() == 1);  // untouched
        // Non-empty input replaces the caller's map. The five known keys get "" by default, a
        // later autodhcp wins with its value lowercased, and the rejected "AUTODHCP" section is
        // still stored, giving 6 entries. The function returns -1 because netmask is missing. Its
        // messages go to the log, not to the error map.
        CHILD_EXPECT(get_network_option_details("confignic=eth0;AUTODHCP=yes;autodhcp=No;ipaddr=10.0.0.5", settings) ==
                     -1);
        CHILD_EXPECT(settings.count("old") == 0);
        CHILD_EXPECT(settings["autodhcp"] == "no");
        CHILD_EXPECT(settings["AUTODHCP"] == "yes");
        CHILD_EXPECT(settings["confignic"] == "eth0");
        CHILD_EXPECT(settings["ipaddr"] == "10.0.0.5");
        CHILD_EXPECT(settings["netmask"] == "");
        CHILD_EXPECT(settings["gateway"] == "");
        CHILD_EXPECT(settings.size() == 6);
        CHILD_EXPECT(errorMessageMap.empty());
        CHILD_EXPECT(get_network_option_details("confignic=eth0;autodhcp=yes", settings) == 0);
        return 0;
    }));
    // The log is read only after the child has exited, so every message the child wrote is already
    // in the file.
    const std::string log = trovtest::ReadFile(dir / "logs/trov.log");
    EXPECT_NE(std::string::npos, log.find("Invalid network option section:[AUTODHCP=yes].\n"));
    EXPECT_NE(std::string::npos,
              log.find("Network configration options [ipaddr], [netmask] must be specified when [autodhcp=no].\n"));
}

// The cross-option checks and the report, one record at a time.
namespace {

// Holds the results of one child run. validate is 0 or -1 and report is the return of the report.
// err is used for plain-text matches, while raw keeps the terminal colour codes, as the checks
// below compare them.
struct Printed {
    int validate = 0;
    int report = 0;
    std::string err;
    std::string raw;
};

// Runs fill, the optional hook and the checks in a child. Both results are packed into its return
// value: bit 0 is set when validation failed, and the report's return sits above it. The report
// runs only after a failure, and 9 is packed otherwise. Example: validation failing and the report
// returning 1 gives 1 | 1<<1 = 3, decoded as validate -1 and report 1.
Printed ValidateAndReport(const std::function<void(st_param&)>& fill, PARAMETER_PARSE_FLAG flag,
                          const std::function<void()>& before = nullptr) {
    TempDir dir;
    paramtest::Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            // Cleared here, before fill and before, so any entries the hook adds are the only ones
            // present when the checks start.
            errorMessageMap.clear();
            fill(*p);
            if (before) before();
            int v = further_validate_cmdline_param(p, flag);
            int r = v != 0 ? check_parse_param_results(p, flag) : 9;
            return (v == 0 ? 0 : 1) | r << 1;
        },
        dir);
    Printed p;
    p.validate = o.rc & 1 ? -1 : 0;
    p.report = o.rc >> 1;
    p.err = o.err;
    p.raw = o.rawErr;
    return p;
}

// The checks choose their rules from program_name, so these two helpers pick the backup or the
// restore rule set.
void Backup(st_param& p) { strcpy(p.program_name, "trovbackupvol"); }
void Restore(st_param& p) { strcpy(p.program_name, "voviruvizaz"); }

}  // namespace

// A clean backup record passes in all three modes. Only script-check mode prints, a green
// confirmation, and it does so even though the report never runs when validation passes.
TEST(CrossOptionChecks, CleanRecordPerMode) {
    Printed cmd = ValidateAndReport(Backup, PARAMETER_FROM_CMD);
    EXPECT_EQ(0, cmd.validate);
    EXPECT_EQ("", cmd.err);
    Printed script = ValidateAndReport(Backup, PARAMETER_FROM_SCRIPT);
    EXPECT_EQ(0, script.validate);
    EXPECT_EQ("", script.err);
    Printed check = ValidateAndReport(Backup, PARAMETER_FROM_SCRIPT_CHECK);
    EXPECT_EQ(0, check.validate);
    EXPECT_EQ("\033[1;32mThe job script options are valid.\033[0;0m\n", check.raw);
}

// Builds a backup record with the given algorithm and, when a password is given, the password too.
TEST(CrossOptionChecks, EncryptionRules) {
    auto algo = [](const char* name, const char* password) {
        return [=](st_param& p) {
            Backup(p);
            p.session.encrypt_algo_enable = 1;
            strcpy(p.session.encrypt_algo, name);
            if (password) {
                p.session.encrypt_passwd_enable = 1;
                strcpy(p.session.encrypt_passwd, password);
            }
        };
    };
    // Algorithm names match regardless of case, so "aes256" and "Aes192" pass. A 24-character
    // password is accepted.
    EXPECT_EQ(0, ValidateAndReport(algo("aes256", "pw"), PARAMETER_FROM_CMD).validate);
    EXPECT_EQ(0, ValidateAndReport(algo("Aes192", std::string(24, 'p').c_str()), PARAMETER_FROM_CMD).validate);
    // "AES-256" is not a known name, and 25 characters exceed the 24-character limit. Both
    // problems are reported in one run.
    Printed bad = ValidateAndReport(algo("AES-256", std::string(25, 'p').c_str()), PARAMETER_FROM_CMD);
    EXPECT_EQ(-1, bad.validate);
    EXPECT_NE(std::string::npos, bad.err.find("[encryptalgo]: This option [encryptalgo] has invalid value:[AES-256].\n"));
    EXPECT_NE(std::string::npos,
              bad.err.find("[encryptpasswd]: This option [encryptpasswd] is longer than max password length:[24].\n"));
    // A backup with encryption but no password fails, while the same record under the restore
    // program name passes.
    Printed missing = ValidateAndReport(algo("AES128", nullptr), PARAMETER_FROM_CMD);
    EXPECT_EQ(-1, missing.validate);
    auto restoreWithoutPassword = [&](st_param& p) {
        algo("AES128", nullptr)(p);
        Restore(p);
    };
    EXPECT_EQ(0, ValidateAndReport(restoreWithoutPassword, PARAMETER_FROM_CMD).validate);
}

// Groups in key order, numbered across groups, sub-numbers within; the
// entries added before the checks count too.
TEST(CrossOptionChecks, ReportLayout) {
    // Sets several conflicting options at once: a network value with ipaddr under autodhcp=yes,
    // both volume lists, algorithm "DES" and an empty password flag. Together they fill several
    // report groups.
    auto fill = [](st_param& p) {
        Backup(p);
        p.session.network_enable = 1;
        strcpy(p.session.network, "confignic=eth0;autodhcp=yes;ipaddr=1.1.1.1");
        p.session.include_volumes_enable = 1;
        p.session.exclude_volumes_enable = 1;
        p.session.encrypt_algo_enable = 1;
        strcpy(p.session.encrypt_algo, "DES");
        p.session.encrypt_passwd_enable = 1;
    };
    // The "a" entry is inserted before the checks run, so it sorts first and takes number 1 in the
    // report.
    Printed cmd = ValidateAndReport(fill, PARAMETER_FROM_CMD, [] { errorMessageMap.insert({"a", "first"}); });
    EXPECT_EQ(-1, cmd.validate);
    EXPECT_EQ(1, cmd.report);
    EXPECT_EQ(paramtest::Expected("report-layout-cmd.txt", cmd.err), cmd.err);
    Printed script = ValidateAndReport(fill, PARAMETER_FROM_SCRIPT_CHECK);
    EXPECT_EQ(paramtest::Expected("report-layout-script.txt", script.err), script.err);
    // The colours of a single entry and of a group.
    EXPECT_NE(std::string::npos, script.raw.find("\033[1;33m   1. \033[1;31m[encryptalgo]: This option [encryptalgo] "
                                                 "has invalid value:[DES].\033[0;0m\n"));
    // Without the extra entry, [encryptalgo] is number 1 and [network] is the third key. The
    // network group prints as a header followed by its message, indented as sub-item 1).
    EXPECT_NE(std::string::npos, script.raw.find("\033[1;33m   3. \033[1;31m[network]: \033[0;0m\n\t\033[1;33m1). "
                                                 "\033[1;31mThe option [network] is invalid for "
                                                 "[trovbackupvol].\033[0;0m\n"));
}

// The restore program accepts the recovery point, rescue reboot, hostname and network options
// together.
TEST(CrossOptionChecks, RestoreProgramTakesRestoreOptions) {
    auto fill = [](st_param& p) {
        Restore(p);
        p.session.recovery_point_enable = 1;
        p.config.rescue_reboot_enable = 1;
        p.session.hostname_enable = 1;
        p.session.network_enable = 1;
        strcpy(p.session.network, "confignic=eth0;autodhcp=yes");
    };
    EXPECT_EQ(0, ValidateAndReport(fill, PARAMETER_FROM_CMD).validate);
    // The backup test ignores letter case.
    auto upper = [&](st_param& p) {
        fill(p);
        strcpy(p.program_name, "TROVBACKUP");
    };
    Printed b = ValidateAndReport(upper, PARAMETER_FROM_CMD);
    EXPECT_EQ(-1, b.validate);
    // The name is still printed as given. The option label is padded inside the brackets, and the
    // help hint repeats the same name.
    EXPECT_NE(std::string::npos, b.err.find("[reboot    ]: The option [reboot] is invalid for [TROVBACKUP].\n"));
    EXPECT_NE(std::string::npos, b.err.find("Try 'TROVBACKUP --help' for more information.\n"));
}

}  // namespace test_param_validate
