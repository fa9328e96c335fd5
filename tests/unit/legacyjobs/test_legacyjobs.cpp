// The older job-script paths (argument vector, first-generation parser,
// keyword parser) and the job-history conversion, with the cases of their
// descriptions as tables and passwords made by trovencpasswd.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "logsandbox.h"
#include "trovtest.h"
#include "zellegacyjobs.h"
#include "zellog.h"

namespace test_legacyjobs {

const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);

namespace {

using trovtest::TempDir;

// A password as trovencpasswd encrypts it for a job script.
std::string Encrypted(const std::string& plain) {
    std::string tool = trovtest::BuildDir() + "/bin/trovencpasswd";
    std::string out = trovtest::ShOutput("printf '%s\\n' '" + plain + "' | '" + tool + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string Script(const TempDir& dir, const std::string& text, const std::string& name = "job.js") {
    std::string path = dir / name;
    trovtest::WriteFile(path, text);
    return path;
}

std::vector<std::string> Vector(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.push_back(argv[i] ? argv[i] : "<null>");
    return words;
}

// Runs body in a child with the debug log at dir/debug.log; its log text.
std::string InChild(const TempDir& dir, const std::function<int()>& body, int* rc = nullptr) {
    int r = trovtest::RunInChild([&] {
        CloseLogFile();
        ZELInitLogger((dir / "debug.log").c_str(), 3);
        return body();
    });
    if (rc) {
        *rc = r;
    } else {
        EXPECT_EQ(0, r);
    }
    return trovtest::ReadFile(dir / "debug.log");
}

struct Parsed {
    int rc = -99;
    std::unique_ptr<st_param> record;
    std::vector<std::string> restoreFiles;
    std::string sourceName, sourceUuid;
};

Parsed ParseFirstGen(const std::string& path) {
    Parsed p;
    pst_param rec = nullptr;
    p.rc = parse_jobscript_to_st_param(path.c_str(), &rec);
    if (rec) {
        p.record = std::make_unique<st_param>(*rec);
        for (int i = 0; i < rec->session.restore_file_count; ++i) p.restoreFiles.push_back(rec->session.restore_files[i]);
        if (rec->restore_config.source_name) p.sourceName = rec->restore_config.source_name;
        if (rec->restore_config.source_uuid) p.sourceUuid = rec->restore_config.source_uuid;
        EXPECT_EQ(0, destory_st_param(&rec));
        EXPECT_EQ(nullptr, rec);
    }
    return p;
}

}  // namespace

TEST(ParseJobscript, ArgumentVectors) {
    TempDir dir;
    struct Case {
        std::string script;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"loglevel=3\nreboot=YES\nipaddr=10.0.0.5\nnetmask=255.255.255.0\n", 0,
         {"prog", "--loglevel", "3", "--reboot", "--network", "ipaddr=10.0.0.5;netmask=255.255.255.0"}},
        {"reboot=no\nsessionlocation=//h/s\n", 0, {"prog", "--sessionlocation", "//h/s"}},
        {"k=" + std::string(1014, 'v') + "\n", 0, {"prog", "--k", std::string(1014, 'v')}},
        {std::string(1014, 'k') + "=v\n", 0, {"prog", "--" + std::string(1014, 'k'), "v"}},
    };
    for (const Case& c : cases) {
        std::string path = Script(dir, c.script);
        int argc = -1;
        char** argv = nullptr;
        char program[] = "prog";
        EXPECT_EQ(c.rc, ParseJobscript(path.c_str(), &argc, &argv, program));
        ASSERT_NE(nullptr, argv);
        EXPECT_EQ(c.words, Vector(argc, argv));
        EXPECT_EQ(nullptr, argv[argc]);  // ends like a program's vector
    }
}

TEST(ParseJobscript, Limits) {
    TempDir dir;
    auto keys = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "key" + std::to_string(100 + i) + "=v\n";
        return text;
    };
    struct Case {
        std::string script;
        int rc;
        int argc;  // entries filled, also by a failed call
        const char* message;
    } cases[] = {
        {keys(44), 0, 89, nullptr},
        {keys(45), -1, 91, "The number of items inside jobscript exceeds limitation. !\n"},
        {std::string(1015, 'k') + "=v\n", -1, 1, "is too long!\n"},
        {"k=" + std::string(1015, 'v') + "\n", -1, 2, "Item(k)'s value is too long!\n"},
        {"ipaddr=" + std::string(1100, '1') + "\n", -1, 1, "The network settings inside jobscript are too long!\n"},
        {"ipaddr=" + std::string(500, '1') + "\nnetmask=" + std::string(500, '2') + "\n", 0, 3, nullptr},
    };
    for (const Case& c : cases) {
        std::string path = Script(dir, c.script);
        unlink((dir / "debug.log").c_str());
        std::string log = InChild(dir, [&] {
            int argc = 0;
            char** argv = nullptr;
            char program[] = "prog";
            int rc = ParseJobscript(path.c_str(), &argc, &argv, program);
            CHILD_EXPECT(rc == c.rc);
            CHILD_EXPECT(argv[argc] == nullptr);
            CHILD_EXPECT(argc == c.argc);
            return 0;
        });
        if (c.message) {
            EXPECT_NE(std::string::npos, log.find(c.message)) << log;
        }
    }
    int argc = 0;
    char** argv = nullptr;
    EXPECT_EQ(-1, ParseJobscript((dir / "missing").c_str(), &argc, &argv, nullptr));
    EXPECT_EQ(0, argc);
    EXPECT_EQ(-1, ParseJobscript(nullptr, nullptr, nullptr, nullptr));
}

TEST(FirstGenerationParser, RecordsAndRefusals) {
    TempDir dir;
    pst_param set = reinterpret_cast<pst_param>(0x1);
    EXPECT_EQ(-1, parse_jobscript_to_st_param((dir / "any").c_str(), &set));
    EXPECT_EQ(reinterpret_cast<pst_param>(0x1), set);
    Parsed missing = ParseFirstGen(dir / "missing");
    EXPECT_EQ(-4, missing.rc);
    EXPECT_EQ(nullptr, missing.record);

    std::string script = Script(dir,
                                "sessionlocation=10.0.0.5:/exp\n"
                                "restorefile=/etc/one\n"
                                "restorefile=/etc/two\n"
                                "restorefile=/etc/three\n"
                                "targethost=host:80\n"
                                "RPSPROTOCOL=https\n"
                                "RPSSERVER=ignored\n"
                                "rpsserviceport=\n"
                                "rpspasswd=" + Encrypted("rps secret") + "\n"
                                "DSSHAREPATHPASSWORD=" + Encrypted("share secret") + "\n"
                                "targetpasswd=" + Encrypted("target secret") + "\n"
                                "serveruser=\n"
                                "jobtype=300\n"
                                "sourcemachinename=old-box\n"
                                "SourceMachineUuid=4f3c\n"
                                "loglevel=4\n"
                                "unknownkey=x\n");
    Parsed p = ParseFirstGen(script);
    ASSERT_EQ(0, p.rc);
    const st_param& r = *p.record;
    EXPECT_EQ((std::vector<std::string>{"/etc/one", "/etc/two", "/etc/three"}), p.restoreFiles);
    EXPECT_STREQ("10.0.0.5:/exp", r.session.session_location);
    EXPECT_EQ(1, r.session.session_location_is_remote_flag);
    EXPECT_STREQ("host", r.target.hostname);
    EXPECT_EQ(80u, r.target.port);
    EXPECT_EQ(1, r.target.port_enable);
    EXPECT_EQ(1, r.config.remote_enable);
    EXPECT_EQ(P_HTTPS_T, r.zel.protocol_type);
    EXPECT_STREQ("", r.zel.server_info.hostname);
    EXPECT_EQ(8014, r.zel.webservice_port);
    EXPECT_STREQ("rps secret", r.zel.server_info.passwd);
    EXPECT_EQ(1, r.zel.server_info.passwd_enable);
    EXPECT_STREQ("share secret", r.zel.data_store.passwd);
    EXPECT_STREQ("target secret", r.target.passwd);
    EXPECT_EQ(0, r.server.user_enable);
    EXPECT_EQ(44, r.config.jobType);
    EXPECT_EQ(4, r.config.log_level);
    EXPECT_EQ(1, r.config.jobscript_enable);
    EXPECT_EQ(script, r.config.jobscript_file);
    EXPECT_EQ("old-box", p.sourceName);
    EXPECT_EQ("4f3c", p.sourceUuid);
}

TEST(FirstGenerationParser, TargetHostsThatAreNoHostAndPort) {
    TempDir dir;
    struct Case {
        const char* value;
        const char* host;
        unsigned port;
    } cases[] = {
        {"host:80", "host", 80},      {"fe80::1", "fe80::1", 0},      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", 0},
        {"host:http", "host:http", 0}, {"host:99999", "host:99999", 0}, {"host:", "host:", 0},
        {"plain", "plain", 0},
    };
    for (const Case& c : cases) {
        Parsed p = ParseFirstGen(Script(dir, std::string("targethost=") + c.value + "\n"));
        ASSERT_EQ(0, p.rc) << c.value;
        EXPECT_STREQ(c.host, p.record->target.hostname) << c.value;
        EXPECT_EQ(c.port, p.record->target.port) << c.value;
        EXPECT_EQ(c.port ? 1 : 0, p.record->target.port_enable) << c.value;
    }
}

TEST(FirstGenerationParser, APasswordThatDoesNotDecryptFailsTheParse) {
    TempDir dir;
    for (const char* key : {"rpspasswd", "dssharepathpassword", "sessionlocationpasswd", "targetpasswd",
                            "encryptpasswd", "serverpasswd", "sharePasswd"}) {
        Parsed p = ParseFirstGen(Script(dir, std::string(key) + "=plain-text-not-encrypted\njobname=j\n"));
        EXPECT_EQ(-2, p.rc) << key;
        EXPECT_EQ(nullptr, p.record) << key;
    }
}

TEST(FirstGenerationParser, SingleKeysAndTheRestoreList) {
    st_param record = {};
    EXPECT_EQ(-1, push_arg_to_param(nullptr, "v", &record));
    EXPECT_EQ(-1, push_arg_to_param("jobname", "v", nullptr));
    EXPECT_EQ(0, push_arg_to_param("nosuchkey", "v", &record));
    EXPECT_EQ(0, push_arg_to_param("Jobname", "v", &record));  // keys are compared exactly
    EXPECT_EQ(0, record.session.jobname_enable);
    EXPECT_EQ(0, push_arg_to_param("jobtype", "200", &record));
    EXPECT_EQ(-56, record.config.jobType);
    EXPECT_EQ(0, push_arg_to_param("targettype", "MAC", &record));
    EXPECT_EQ(1, record.target.mac_enable);
    EXPECT_EQ(0, push_arg_to_param("targettype", "other", &record));
    EXPECT_EQ(1, record.target.mac_enable);
    EXPECT_EQ(0, push_arg_to_param("rpsprotocol", "http", &record));
    EXPECT_EQ(P_HTTP_T, record.zel.protocol_type);
    std::string longPath(5000, 'p');
    EXPECT_EQ(0, push_file_to_session(longPath.c_str(), &record.session));
    EXPECT_EQ(0, push_file_to_session("/second", &record.session));
    ASSERT_EQ(2, record.session.restore_file_count);
    EXPECT_EQ(std::string(4095, 'p'), record.session.restore_files[0]);
    EXPECT_STREQ("/second", record.session.restore_files[1]);
    EXPECT_EQ(-1, push_file_to_session(nullptr, &record.session));
    pst_param heap = static_cast<pst_param>(calloc(1, sizeof(st_param)));
    *heap = record;
    EXPECT_EQ(0, destory_st_param(&heap));
    EXPECT_EQ(nullptr, heap);
    EXPECT_EQ(0, destory_st_param(&heap));
    EXPECT_EQ(0, destory_st_param(nullptr));
}

TEST(KeywordParser, TableAndConversion) {
    EXPECT_EQ(3, checkKeywordsList("compression"));
    EXPECT_EQ(3, checkKeywordsList("compressionlevel"));
    EXPECT_EQ(0, checkKeywordsList("sessionlocationusername"));
    EXPECT_EQ(-1, checkKeywordsList("session"));
    st_param record = {};
    for (int pos : {-1, 4, 100}) EXPECT_EQ(-1, setParamValue(pos, "x", &record)) << pos;
    EXPECT_EQ(0, record.config.log_level);  // a row outside the table touches nothing
    for (int pos : {1, 2}) EXPECT_EQ(-1, setParamValue(pos, "x", &record)) << pos;  // rows without a field
    EXPECT_STREQ("", record.session.session_location);
    EXPECT_EQ(-1, setParamValue(3, "5", nullptr));
    EXPECT_EQ(0, setParamValue(3, "5", &record));
    EXPECT_EQ(5, record.session.compress_level);
    EXPECT_EQ(-1, record.config.log_level);

    TempDir dir;
    std::string script =
        Script(dir, "sessionlocation=//nas/share\nsessionlocationusername=admin\ncompression=2\nother=1\n");
    std::string out = dir / "stdout";
    EXPECT_EQ(0, trovtest::RunInChild([&] {
        st_param r = {};
        CHILD_EXPECT(ListAllParams() == -1);
        CHILD_EXPECT(ConvertJobscriptItemsToParams(&r) == -1);
        CHILD_EXPECT(InitJobscriptParser((dir / "missing").c_str()) == -1);
        CHILD_EXPECT(InitJobscriptParser(script.c_str()) == 0);
        CHILD_EXPECT(InitJobscriptParser(script.c_str()) == 0);  // the first one is released
        CHILD_EXPECT(!CheckJobscriptExist(dir / "missing"));
        CHILD_EXPECT(ConvertJobscriptItemsToParams(nullptr) == -1);
        CHILD_EXPECT(ConvertJobscriptItemsToParams(&r) == 0);
        CHILD_EXPECT(std::string(r.session.session_location) == "//nas/share");
        CHILD_EXPECT(r.session.session_location_enable == 1);
        CHILD_EXPECT(r.session.compress_level == 2 && r.session.compress_enable == 1);
        if (!freopen(out.c_str(), "w", stdout)) return 90;
        CHILD_EXPECT(ListAllParams() == 0);
        check_musthave_paramters();
        ExitJobscriptParser();
        CHILD_EXPECT(ListAllParams() == -1);
        CHILD_EXPECT(CheckJobscriptExist(script));
        ExitJobscriptParser();
        return 0;
    }));
    EXPECT_EQ("compression = = 2\nother = = 1\nsessionlocation = = //nas/share\nsessionlocationusername = = admin\n",
              trovtest::ReadFile(out));
}

TEST(JobHistory, PairsAndConversion) {
    jhXmlContentDef pairs = {{"jobtype", "old"}, {"extra", "kept"}};
    EXPECT_EQ(0, constructJH(pairs));
    EXPECT_EQ(21u, pairs.size());
    EXPECT_EQ("JobType", pairs["jobtype"]);
    EXPECT_EQ("kept", pairs["extra"]);
    EXPECT_EQ("LastResult", pairs["lastResult"]);

    TempDir dir;
    struct Case {
        std::string script;
        std::string before, after;
    } cases[] = {
        {"jobtype=3\n", "<a>jobtype</a><b>jobtype</b>", "<a>3</a><b>jobtype</b>"},
        {"sessionlocation=//x\nsessionlocationusername=bob\n", "<u>sessionlocationusername</u>", "<u>//xusername</u>"},
        {"logfile=\n", "[logfile]", "[]"},
        {"other=1\n", "nothing here", "nothing here"},
    };
    for (const Case& c : cases) {
        std::string text = c.before;
        EXPECT_EQ(0, CovertJobscriptToJobHistory(Script(dir, c.script).c_str(), text));
        EXPECT_EQ(c.after, text);
    }
    std::string text = "jobtype";
    EXPECT_EQ(-1, CovertJobscriptToJobHistory((dir / "missing").c_str(), text));
    EXPECT_EQ("jobtype", text);
    EXPECT_EQ(-1, CovertJobscriptToJobHistory(nullptr, text));
}

}  // namespace test_legacyjobs
