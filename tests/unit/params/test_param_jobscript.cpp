// The job-script reader with its key handlers and post-processing, driven
// like the backup program does: the command line names the script, then the
// script is read. Committed fixtures (passwords encrypted at test time) use
// every key; small scripts written by the tests cover the edge cases.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "param_support.h"
#include "trovtest.h"
#include "zeljobscript.h"
#include "zelparam.h"

namespace test_param_jobscript {

using paramtest::Outcome;
using trovtest::TempDir;

namespace {

// Paths with directories, as argv[0] would carry them. kBackup stands for the backup form and
// kRestore for the restore form throughout these tests.
const char kBackup[] = "/opt/trov/bin/trovbackupvol";
const char kRestore[] = "/usr/sbin/voviruvizaz";

// The command line "--jobscript PATH" (or "--checkjobscript PATH") of
// program, then the script with job number jobid. 50 when the command line
// already failed.
Outcome ParseScript(const std::string& program, const std::string& path, long long jobid, PARAMETER_PARSE_FLAG flag,
                    const TempDir& dir) {
    // Runs inside paramtest::RunParse, whose Outcome carries the returned code, the output
    // streams, the logs and the parsed record.
    return paramtest::RunParse(
        [&](pst_param p) {
            std::string words[] = {program, flag == PARAMETER_FROM_SCRIPT_CHECK ? "--checkjobscript" : "--jobscript",
                                   path};
            // argv points into the strings' own buffers through data() and ends with the null
            // pointer a C argv carries. argc 3 counts only the three words.
            char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
            if (parse_cmdline_param(p, 3, argv, 0, PARAMETER_FROM_CMD) != 0) return 50;
            // The reader's return value becomes the outcome's rc, so tests compare against its
            // codes directly.
            return ParseJobscriptEx(path.c_str(), jobid, flag, p);
        },
        dir);
}

Outcome ParseText(const std::string& program, const std::string& text, long long jobid, PARAMETER_PARSE_FLAG flag,
                  const TempDir& dir) {
    // The script is always job.js in the test's directory. It is written with mode 0600 after
    // paramtest::Instantiate has processed the text.
    const std::string path = dir / "job.js";
    trovtest::WriteFile(path, paramtest::Instantiate(text), 0600);
    return ParseScript(program, path, jobid, flag, dir);
}

// The plain forms of the passwords the fixtures and tests use. None may appear in any log a run
// produced.
const char* const kPlainPasswords[] = {"nas secret",  "session key 1", "target pw",  "original pw",
                                       "source pw",   "server pw",     "smb pw",     "cloud key pw",
                                       "new admin pw", "vm pw",        "rps pw",     "ds share pw",
                                       "ds enc pw",   "short session key"};

// Checks every log file of the outcome against every plain password and names both on failure.
void ExpectNoPlainPasswords(const Outcome& o) {
    for (const std::string& log : o.logs) {
        for (const char* plain : kPlainPasswords) {
            EXPECT_EQ(std::string::npos, o.Log(log).find(plain)) << plain << " in " << log;
        }
    }
}

void ExpectReport(const char* name, const Outcome& o) {
    // The expected report is read under the given name, and a mismatch says which expected file
    // differs.
    EXPECT_EQ(paramtest::Expected(name, o.err), o.err) << "stderr differs from expected/" << name;
}

}  // namespace

TEST(JobScriptFixtures, EveryKeyFillsEveryField) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("restore-all-keys.js", dir);
    // Job number 42 decides the log name checked at the end of this test.
    Outcome o = ParseScript(kRestore, path, 42, PARAMETER_FROM_SCRIPT, dir);
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("", o.out);
    EXPECT_EQ("", o.err);
    // leaked stays false: the run left no tracked allocation unfreed.
    EXPECT_FALSE(o.leaked);
    const st_param& p = *o.rec;

    const st_session& s = p.session;
    EXPECT_EQ(44, s.session_type);
    EXPECT_EQ(7, s.advance_session_type);
    EXPECT_STREQ("//nas1/backups", s.session_location);
    EXPECT_EQ(1, s.session_location_enable);
    EXPECT_EQ(1, s.session_location_is_remote_flag);
    EXPECT_EQ(2, s.session_location_type);
    EXPECT_STREQ("nasuser", s.session_location_username);
    EXPECT_EQ(1, s.session_location_username_enable);
    EXPECT_STREQ("nas secret", s.session_location_passwd);
    EXPECT_EQ(1, s.session_location_passwd_enable);
    EXPECT_STREQ("x86_64", s.arch);
    EXPECT_EQ(1, s.arch_enable);
    EXPECT_STREQ("node1/ZIzire/S0000000001", s.recovery_point);  // below the recovery-point server
    EXPECT_EQ(1, s.recovery_point_enable);
    EXPECT_STREQ("/boot:/var/tmp", s.exclude_volumes);
    EXPECT_EQ(1, s.exclude_volumes_enable);
    // The excluded files are not a fixed field of the record; the outcome carries their string.
    EXPECT_EQ("/home/*.iso:/tmp/*", o.excludeFiles);
    EXPECT_EQ(1, s.exclude_files_enable);
    EXPECT_EQ(0, s.include_volumes_enable);
    EXPECT_STREQ("AES256", s.encrypt_algo);
    EXPECT_EQ(1, s.encrypt_algo_enable);
    EXPECT_STREQ("session key 1", s.encrypt_passwd);
    EXPECT_EQ(1, s.encrypt_passwd_enable);
    EXPECT_EQ(2, s.compress_level);
    EXPECT_EQ(1, s.compress_enable);
    EXPECT_STREQ("pre1.sh:pre2.sh", s.pre_job_scripts);
    EXPECT_EQ(1, s.pre_job_scripts_enable);
    EXPECT_STREQ("up.sh", s.post_system_scripts);
    EXPECT_EQ(1, s.post_system_scripts_enable);
    EXPECT_STREQ("post.sh", s.post_job_scripts);
    EXPECT_EQ(1, s.post_job_scripts_enable);
    EXPECT_STREQ("presnap.sh", s.pre_snapshot_scripts);
    EXPECT_EQ(1, s.pre_snapshot_scripts_enable);
    EXPECT_STREQ("postsnap.sh", s.post_snapshot_scripts);
    EXPECT_EQ(1, s.post_snapshot_scripts_enable);
    EXPECT_STREQ("restored-node", s.hostname);
    EXPECT_EQ(1, s.hostname_enable);
    // The network keys are joined as key=value pairs separated by ';' in key order, not in the
    // order the script gives them.
    EXPECT_STREQ("autodhcp=no;confignic=eth0;gateway=10.0.0.1;ipaddr=10.0.0.5;netmask=255.255.255.0", s.network);
    EXPECT_EQ(1, s.network_enable);
    EXPECT_STREQ("6f1c2d3e-aaaa-bbbb-cccc-000000000001", s.uuid);
    EXPECT_EQ(1, s.uuid_enable);
    EXPECT_STREQ("restore node1", s.jobname);
    EXPECT_EQ(1, s.jobname_enable);
    EXPECT_EQ(42, s.jobid);
    EXPECT_EQ(1, s.uefi);
    EXPECT_STREQ("spre.sh", s.svr_pre_job_scripts);
    EXPECT_EQ(1, s.svr_pre_job_scripts_enable);
    EXPECT_STREQ("spost.sh", s.svr_post_job_scripts);
    EXPECT_EQ(1, s.svr_post_job_scripts_enable);
    EXPECT_EQ(ADVANCED, s.session_format);
    EXPECT_EQ(-3, s.source_machine_hypervisor_type);

    const st_node& t = p.target;
    EXPECT_EQ(1, t.wol_enable);
    EXPECT_STREQ("node1", t.hostname);  // the port split off after the script
    EXPECT_EQ(2222u, t.port);           // ... replaces targetport
    EXPECT_EQ(1, t.port_enable);
    EXPECT_EQ(1, t.host_enable);
    EXPECT_STREQ("11111111-2222-3333-4444-555555555555", t.hostuuid);
    EXPECT_STREQ("root", t.username);
    EXPECT_EQ(1, t.user_enable);
    EXPECT_STREQ("target pw", t.passwd);
    EXPECT_EQ(1, t.passwd_enable);
    // mac_enable stays 0, so the target host is split into host and port, unlike the MAC case in
    // FixedKeysLandInTheTarget.
    EXPECT_EQ(0, t.mac_enable);
    EXPECT_STREQ("admin", t.original_username);
    EXPECT_EQ(1, t.original_user_enable);
    EXPECT_STREQ("original pw", t.original_passwd);
    EXPECT_EQ(1, t.original_passwd_enable);

    EXPECT_STREQ("oldnode", p.source.hostname);
    EXPECT_EQ(1, p.source.host_enable);
    EXPECT_STREQ("srcuser", p.source.username);
    EXPECT_STREQ("source pw", p.source.passwd);
    EXPECT_EQ(2200u, p.source.port);
    EXPECT_EQ(1, p.source.port_enable);

    EXPECT_STREQ("backupserver", p.server.hostname);
    EXPECT_STREQ("99999999-8888-7777-6666-555555555555", p.server.hostuuid);
    EXPECT_EQ(1, p.server.host_enable);
    EXPECT_STREQ("svcuser", p.server.username);
    EXPECT_STREQ("server pw", p.server.passwd);
    EXPECT_EQ(8015u, p.server.port);

    EXPECT_STREQ("smb1", p.fsession.fserver.hostname);
    EXPECT_STREQ("smbuser", p.fsession.fserver.username);
    EXPECT_STREQ("smb pw", p.fsession.fserver.passwd);
    EXPECT_EQ(8445u, p.fsession.fserver.port);
    EXPECT_STREQ("//smb1/bk", p.fsession.session_location);

    const st_config& c = p.config;
    // The script's log file name is stored even though, with a job number, the run logs to the
    // job-named file checked below.
    EXPECT_STREQ("/var/log/ignored-with-a-job-number.log", c.log_file);
    EXPECT_EQ(1, c.log_file_enable);
    EXPECT_EQ(5, c.log_level);
    EXPECT_EQ(1, c.log_level_enable);
    EXPECT_EQ(1, c.remote_enable);
    EXPECT_EQ(1, c.rescue_reboot_enable);
    EXPECT_EQ(4, c.changesetting);
    EXPECT_EQ(1, c.bootlater_enable);
    EXPECT_EQ(1, c.verbose_enable);
    EXPECT_STREQ("/etc/trov/restore.js", c.jobscript_file);  // "jobscript" comes after "checkjobscript"
    EXPECT_EQ(1, c.jobscript_enable);
    EXPECT_EQ(1, c.checkjobscript_enable);
    EXPECT_EQ(22, c.jobType);
    EXPECT_EQ(3, c.job_method);
    EXPECT_STREQ("de", c.lang);
    // A negative server time zone is stored as given.
    EXPECT_EQ(-8, c.server_tmzone);
    EXPECT_EQ(1, c.snapshot_all_enable);
    EXPECT_STREQ("/var/cow", c.snapshot_cow_path);
    EXPECT_EQ(1, c.managed_by_console);
    EXPECT_EQ(1, c.cloud_enable);
    EXPECT_EQ(600, c.failjob_timeout);
    EXPECT_EQ(120, c.rto_timeout);
    EXPECT_STREQ("cloud.example", c.cloud_server);
    EXPECT_STREQ("clouduser", c.cloud_server_user);
    EXPECT_STREQ("cloud key pw", c.cloud_server_passwd);
    EXPECT_EQ(1, c.cloud_server_passwd_enable);
    EXPECT_STREQ("batch-7", c.job_batch_id);
    EXPECT_EQ(1, c.job_batch_id_enable);
    EXPECT_EQ(1, c.deletesign);
    EXPECT_EQ(1, c.restore_to_exist_system);

    const st_backup_config& b = p.backup_config;
    EXPECT_EQ(5, b.recovery_set_count);
    EXPECT_EQ(1, b.recovery_set_startflag);
    EXPECT_EQ(1, b.exist_fullschedule_job);
    EXPECT_EQ(100, b.throughput_limit);
    EXPECT_EQ(1, b.manage_recovery_enabled);
    // The two throttling entries are joined by a newline.
    EXPECT_EQ("Mon 08:00-18:00 10\nTue 08:00-18:00 20", o.throttling);
    // throttling_size holds the string's length; size() is cast because it is unsigned.
    EXPECT_EQ((int)o.throttling.size(), b.throttling_size);
    EXPECT_EQ(1, b.local_metadata);

    const st_restore_config& r = p.restore_config;
    EXPECT_EQ(1, r.ip_location);
    EXPECT_STREQ("Administrator", r.reset_for_user);
    EXPECT_STREQ("new admin pw", r.new_password);
    EXPECT_STREQ("/dev/sdb", r.exclude_disks);
    // The source machine's name and UUID are also carried as strings of the outcome rather than
    // fixed fields.
    EXPECT_EQ("oldnode.example", o.sourceName);
    EXPECT_EQ("4c4c4544-0000-1000-8000-000000000000", o.sourceUuid);

    const st_vm& vm = p.vm;
    EXPECT_STREQ("esx", vm.servertype);
    EXPECT_STREQ("esx1", vm.serverhost);
    EXPECT_EQ(443, vm.serverport);
    EXPECT_STREQ("vmadmin", vm.serveruser);
    EXPECT_STREQ("vm pw", vm.serverpasswd);
    EXPECT_STREQ("restored-vm", vm.name);
    EXPECT_STREQ("420a0000-0000-0000-0000-000000000001", vm.uuid);
    EXPECT_STREQ("4096", vm.memory);
    EXPECT_STREQ("disk1:disk2", vm.disklist);
    EXPECT_STREQ("vmnic0", vm.cfgnic);
    EXPECT_STREQ("srcvm", vm.srcpvm);
    EXPECT_STREQ("linux", vm.ostype);
    EXPECT_STREQ("VM Network", vm.network);
    EXPECT_STREQ("yes", vm.forcestop);
    for (int flag : {vm.servertype_enable, vm.serverhost_enable, vm.serverport_enable, vm.serveruser_enable,
                     vm.serverpasswd_enable, vm.name_enable, vm.uuid_enable, vm.memory_enable, vm.disklist_enable,
                     vm.cfgnic_enable, vm.srcpvm_enable, vm.ostype_enable, vm.network_enable, vm.forcestop_enable}) {
        // Every VM key also set its enable flag.
        EXPECT_EQ(1, flag);
    }

    EXPECT_STREQ("oracle", p.rman.oracle_usr);
    EXPECT_EQ(1, p.rman.backup_oracle_enable);

    const st_zel& z = p.zel;
    EXPECT_STREQ("rps1", z.server_info.hostname);
    EXPECT_EQ(1, z.server_info.host_enable);
    EXPECT_STREQ("rpsadmin", z.server_info.username);
    EXPECT_EQ(1, z.server_info.user_enable);
    EXPECT_STREQ("rps pw", z.server_info.passwd);
    EXPECT_EQ(1, z.server_info.passwd_enable);
    EXPECT_EQ(9000u, z.server_info.port);
    EXPECT_EQ(1, z.server_info.port_enable);
    EXPECT_STREQ("12121212-3434-5656-7878-909090909090", z.uuid);
    EXPECT_STREQ("/mnt/ds", z.ds_mountpoint);
    EXPECT_EQ(P_HTTP_T, z.protocol_type);
    EXPECT_EQ(8016, z.webservice_port);
    EXPECT_STREQ("dddddddd-0000-0000-0000-000000000001", z.data_store.uuid);
    EXPECT_STREQ("//rps1/ds1", z.data_store.share_folder);
    EXPECT_STREQ("dsuser", z.data_store.username);
    EXPECT_STREQ("ds share pw", z.data_store.passwd);
    EXPECT_STREQ("store1", z.data_store.ds_name);
    EXPECT_EQ(1, z.data_store.dedup_enabled);
    EXPECT_STREQ("ds enc pw", z.data_store.data_store_pwd);

    EXPECT_STREQ("disk0=100G", p.rara_backup_info.disksInfo);
    EXPECT_STREQ("Debian 12", p.rara_backup_info.sysVersion);
    EXPECT_STREQ("0a1b2c", p.rara_backup_info.encryptPwdHash);
    EXPECT_EQ(3, p.rara_backup_info.encryptType);
    EXPECT_EQ(1, p.rara_backup_info.compressLevel);

    // The job's log is named after the job and the target host as the
    // script gave it; it holds the dump, without passwords.
    ASSERT_EQ(std::vector<std::string>{"job-42-S-node1:2222.log"}, o.logs);
    // The dump masks each password as six asterisks and shows the recovery point after its
    // rewrite.
    const std::string log = o.Log(o.logs[0]);
    EXPECT_NE(std::string::npos, log.find("\t session location password:[******], Flag:[1]\n"));
    EXPECT_NE(std::string::npos, log.find("\t recovery point:[node1/ZIzire/S0000000001], Flag:[1]\n"));
    ExpectNoPlainPasswords(o);
}

TEST(JobScriptFixtures, OtherKeysAndTheirReport) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("restore-other-keys.js", dir);
    // The version key in this fixture prints its notice on stdout and, as VersionKey shows, makes
    // the run fail. The -2 comes with the report on stderr.
    Outcome o = ParseScript(kRestore, path, 0, PARAMETER_FROM_SCRIPT, dir);
    EXPECT_EQ(-2, o.rc);
    EXPECT_EQ("Version info isn't available now.\n", o.out);
    // includevolumes is enabled here, while the all-keys fixture leaves it off.
    EXPECT_STREQ("/", o.rec->session.include_volumes);
    EXPECT_EQ(1, o.rec->session.include_volumes_enable);
    // The device, ip and dhcp keys join the same network string, again in key order.
    EXPECT_STREQ("autodhcp=yes;confignic=eth1;device=eth1;dhcp=no;ip=10.1.1.1", o.rec->session.network);
    ExpectReport("script-other-keys.txt", o);
}

// The fixtures together use every key the reader takes.
TEST(JobScriptFixtures, UseEveryKey) {
    const char* const keys[] = {
        "sessiontype", "advancesessiontype", "sessionlocation", "sessionlocationtype", "sessionlocationusername",
        "sessionlocationpasswd", "recoverypoint", "arch", "excludevolumes", "excludefiles", "includevolumes",
        "encryptalgo", "encryptpasswd", "compression", "prejobscripts", "systemavailablescripts", "postjobscripts",
        "presnapshotscripts", "postsnapshotscripts", "hostname", "confignic", "autodhcp", "ipaddr", "netmask",
        "gateway", "device", "ip", "dhcp", "uuid", "jobname", "jobid", "uefi", "serverprejobscripts",
        "serverpostjobscripts", "sessionformat", "sourcemachinehypervisortype", "wakeonlan", "targethost",
        "targetuuid", "targetuser", "targetpasswd", "targetport", "targettype", "targetoriginaluser",
        "targetoriginalpasswd", "sourcehost", "sourceuser", "sourcepasswd", "sourceport", "serverhost", "serveruuid",
        "serveruser", "serverpasswd", "serverport", "smbd_server", "smbd_username", "smbd_password", "smbd_port",
        "smbd_share_name", "logfile", "loglevel", "remote", "reboot", "changesetting", "bootlater", "verbose",
        "jobscript", "checkjobscript", "version", "jobtype", "jobmethod", "lang", "servertimezone", "snapshotallflag",
        "snapshotcowpath", "managedbyconsole", "fromcloud", "cloudserver", "cloudserveruser", "cloudserverpasswd",
        "failjobtimeout", "rtotimeout", "batchid", "deletesign", "restoretoexistsystem", "recoverysetcount",
        "recoverysetstartflag", "existfullschedulejob", "throughputlimit", "managerecoverysets", "throttling",
        "localmetadata", "iplocation", "resetforuser", "newpassword", "excludetargetdisks", "sourcemachinename",
        "sourcemachineuuid", "vmservertype", "vmserverhost", "vmserverport", "vmserveruser", "vmserverpasswd",
        "vmname", "vmuuid", "vmmemory", "vmdisklist", "vmcfgnic", "vmsrcpvm", "vmostype", "vmnetwork", "force",
        "oracleuser", "rpsserver", "rpsuser", "rpspasswd", "rpsport", "rpsuuid", "dsmountpoint", "rpsprotocol",
        "rpsserviceport", "dsuuid", "dssharepath", "dssharepathusername", "dssharepathpassword", "dsname",
        "dsenablededup", "datastorepasswd", "diskinfo", "systemversion", "encryptpwdhash", "encrypttype",
        "compresslevel"};
    std::set<std::string> used;
    for (const char* name : {"restore-all-keys.js", "restore-other-keys.js"}) {
        // Every line containing '=' counts. The key is the text before the first '=', with
        // trailing spaces trimmed and letters lowered, so "JobName   = x" counts as "jobname".
        // Lines without '=', such as blank lines, are skipped.
        for (const std::string& line : trovtest::SplitLines(trovtest::ReadFile(paramtest::FixturePath(name)))) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return tolower(ch); });
            used.insert(key);
        }
    }
    // Each listed key must occur in at least one fixture.
    for (const char* key : keys) EXPECT_TRUE(used.count(key)) << key;
}

TEST(JobScriptFixtures, CleanBackupScriptInCheckMode) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("backup-clean.js", dir);
    // Check mode with the backup program: the script is validated and reported on.
    Outcome o = ParseScript(kBackup, path, 0, PARAMETER_FROM_SCRIPT_CHECK, dir);
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("The job script options are valid.\n", o.err);
    // rawErr keeps the colour escape sequences around the message, while err is the same text
    // without them.
    EXPECT_EQ("\033[1;32mThe job script options are valid.\033[0;0m\n", o.rawErr);
    // Passwords are decrypted in check mode too.
    EXPECT_STREQ("short session key", o.rec->session.encrypt_passwd);
}

TEST(JobScriptFixtures, CleanBackupScriptRun) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("backup-clean.js", dir);
    Outcome o = ParseScript(kBackup, path, 7, PARAMETER_FROM_SCRIPT, dir);
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("", o.err);
    // With the backup program, a job number gives the log name trov-job-<number>.log.
    ASSERT_EQ(std::vector<std::string>{"trov-job-7.log"}, o.logs);
    const std::string log = o.Log("trov-job-7.log");
    EXPECT_NE(std::string::npos, log.find("program name:[trovbackupvol]\nparameters info:\n"));
    EXPECT_NE(std::string::npos, log.find("\t encrypt passwd :[******], Flag:[1]\n"));
    ExpectNoPlainPasswords(o);
}

TEST(JobScriptFixtures, FaultyBackupScript) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("backup-faulty.js", dir);
    Outcome o = ParseScript(kBackup, path, 0, PARAMETER_FROM_SCRIPT_CHECK, dir);
    EXPECT_EQ(-2, o.rc);
    ExpectReport("script-backup-faulty.txt", o);
}

// A password that does not decrypt fails the run, leaves its field zeroed
// and is named in the report.
TEST(JobScriptFixtures, WrongEncryptedPasswords) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("bad-passwords.js", dir);
    Outcome o = ParseScript(kRestore, path, 0, PARAMETER_FROM_SCRIPT, dir);
    EXPECT_EQ(-2, o.rc);
    ExpectReport("script-bad-passwords.txt", o);
    const st_param& p = *o.rec;
    // Each field is paired with the byte count compared. Every byte must be zero, not only the
    // first, so nothing of the failed decryption remains.
    const std::pair<const char*, size_t> fields[] = {
        {p.session.session_location_passwd, 129}, {p.session.encrypt_passwd, 129},
        {p.target.passwd, 129},                   {p.target.original_passwd, 129},
        {p.zel.server_info.passwd, 129},          {p.zel.data_store.passwd, 129},
        {p.zel.data_store.data_store_pwd, 128},   {p.config.cloud_server_passwd, 129},
        {p.restore_config.new_password, 129},     {p.vm.serverpasswd, 129}};
    for (const auto& [field, size] : fields) EXPECT_EQ(std::string(size, '\0'), std::string(field, size));
}

// A key written again in other letters is refused; both values are read,
// the second stands, and no earlier heap copy is lost.
TEST(JobScriptFixtures, KeysRepeatedInOtherLetterCase) {
    TempDir dir;
    const std::string path = paramtest::InstantiateFixture("case-duplicates.js", dir);
    Outcome o = ParseScript(kRestore, path, 0, PARAMETER_FROM_SCRIPT, dir);
    // -2 flags the repeated keys, and the later value of each is the one stored.
    EXPECT_EQ(-2, o.rc);
    EXPECT_FALSE(o.leaked);
    EXPECT_STREQ("second-host", o.rec->target.hostname);
    EXPECT_EQ("/second/*.iso", o.excludeFiles);
    EXPECT_EQ("Tue 00:00-23:59 2", o.throttling);
    // 17 is the length of "Tue 00:00-23:59 2": 3 + 1 + 11 + 2.
    EXPECT_EQ(17, o.rec->backup_config.throttling_size);
    EXPECT_EQ("second-name", o.sourceName);
    EXPECT_EQ("second-uuid", o.sourceUuid);
    // Network keys that differ only in case are both kept, with the upper-case one first.
    EXPECT_STREQ("IP=10.0.0.1;ip=10.0.0.2", o.rec->session.network);
    // jobname, written once, is untouched by the repeats.
    EXPECT_STREQ("once", o.rec->session.jobname);
    ExpectReport("script-case-duplicates.txt", o);
}

// Eight long network values do not overflow the joined settings.
TEST(JobScriptEdges, NetworkSettingsStayBounded) {
    TempDir dir;
    std::string text;
    // Each of the eight keys gets 1000 copies of its first letter, so the joined pairs would need
    // well over 8000 characters.
    for (const char* key : {"confignic", "autodhcp", "ipaddr", "netmask", "gateway", "device", "ip", "dhcp"}) {
        text += std::string(key) + " = " + std::string(1000, key[0]) + "\n";
    }
    Outcome o = ParseText(kRestore, text, 0, PARAMETER_FROM_SCRIPT, dir);
    EXPECT_LT(o.rc, 0);
    // strnlen is bounded by the field's size, so the check stays inside the field even without a
    // terminator.
    EXPECT_LE(strnlen(o.rec->session.network, sizeof o.rec->session.network), 4096u);
    // The first pair is autodhcp although confignic is written first. "autodhcp=" is 9 characters,
    // and with 1000 'a' that gives the 1009 compared.
    EXPECT_EQ(std::string("autodhcp=") + std::string(1000, 'a'), std::string(o.rec->session.network).substr(0, 1009));
    EXPECT_NE(std::string::npos, o.err.find("]: The network settings are longer than [4096] characters.\n"));
}

TEST(JobScriptEdges, OverlongKeysAndValues) {
    struct Row {
        // Script text written to job.js.
        std::string script;
        // Expected return code.
        int rc;
        // A substring stderr must contain, or null when stderr must be empty.
        const char* message;
    } rows[] = {
        {std::string(1014, 'k') + " = 1\njobname = x\n", 0, nullptr},
        {"jobname = " + std::string(1014, 'v') + "\n", 0, nullptr},
        {"aaa = 1\n" + std::string(1015, 'k') + " = 1\n", -1, "is too long!"},
        {"jobname = " + std::string(1015, 'v') + "\n", -1, "[jobname   ]: Item(jobname)'s value is too long!\n"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        Outcome o = ParseText(kRestore, row.script, 0, PARAMETER_FROM_SCRIPT, dir);
        EXPECT_EQ(row.rc, o.rc) << row.script.substr(0, 40);
        if (row.message) {
            EXPECT_NE(std::string::npos, o.err.find(row.message)) << o.err.substr(0, 300);
            // Each too-long case also asks the user to correct the script.
            EXPECT_NE(std::string::npos, o.err.find("Please correct the job script"));
        } else {
            // Accepted rows leave stderr empty.
            EXPECT_EQ("", o.err);
        }
    }
}

// The backup job driver rewrites a key of a script whose key is written in
// other letters; the script stays readable and the new value stands.
TEST(JobScriptEdges, RewrittenKeyInOtherLetterCaseStaysReadable) {
    TempDir dir;
    const std::string path = dir / "job.js";
    // The keys are written in mixed case.
    trovtest::WriteFile(path, "SessionLocation = /backup\nExcludeVolumes = /boot\n", 0600);
    // add_item2jobsrcipt gets the key in lower case. It must replace ExcludeVolumes rather than
    // add a second spelling, since a key repeated in other letters gives -2, as
    // KeysRepeatedInOtherLetterCase shows.
    ASSERT_EQ(0, add_item2jobsrcipt("excludevolumes", "/boot:/home", path.c_str()));
    Outcome o = ParseScript(kBackup, path, 0, PARAMETER_FROM_SCRIPT, dir);
    // rc 0 with an empty report shows that only one spelling of the key remained.
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("", o.err);
    EXPECT_STREQ("/boot:/home", o.rec->session.exclude_volumes);
}

TEST(JobScriptEdges, ScriptThatCannotBeRead) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            // No command line is parsed here; only the program name is set.
            strcpy(p->program_name, "trovbackupvol");
            // The file does not exist, and the reader returns -1.
            return ParseJobscriptEx((dir / "missing.js").c_str(), 0, PARAMETER_FROM_SCRIPT, p);
        },
        dir);
    EXPECT_EQ(-1, o.rc);
    std::string err = o.err;
    // The temporary directory's path becomes "DIR", so the expected report does not depend on
    // where the test runs. Only the first occurrence is replaced.
    if (size_t at = err.find(dir.path()); at != std::string::npos) err.replace(at, dir.path().size(), "DIR");
    EXPECT_EQ(paramtest::Expected("script-unreadable.txt", err), err);
}

TEST(JobScriptEdges, NullArguments) {
    TempDir dir;
    Outcome o = paramtest::RunParse(
        [&](pst_param p) {
            // Each check returns its own code, so a failing rc names the call that misbehaved.
            // Every call here returns -1 on its null argument except PostProcessParameters, which
            // returns 0.
            if (ParseJobscriptEx(nullptr, 0, PARAMETER_FROM_SCRIPT, p) != -1) return 1;
            if (ParseJobscriptEx("x", 0, PARAMETER_FROM_SCRIPT, nullptr) != -1) return 2;
            if (PostProcessParameters(1, PARAMETER_FROM_SCRIPT, nullptr) != 0) return 3;
            if (further_validate_cmdline_param(nullptr, PARAMETER_FROM_SCRIPT) != -1) return 4;
            if (ParseJobscriptForSession(nullptr, "v", &p->session) != -1) return 5;
            if (ParseJobscriptForNode("targethost", nullptr, TARGET, &p->target, &p->config) != -1) return 6;
            if (ParseJobscriptForRps("rpsserver", "r", nullptr) != -1) return 7;
            return 0;
        },
        dir);
    EXPECT_EQ(0, o.rc);
    // None of the null cases writes to stderr.
    EXPECT_EQ("", o.err);
}

// A host name with "/" would place the job's log outside the log
// directory.
TEST(JobScriptEdges, TargetHostWithSlashNamesNoLog) {
    TempDir dir;
    // A target host with "/" segments, which job number 5 would otherwise bring into the log name.
    Outcome o = ParseText("/opt/trov/bin/trovbackup", "sessionlocation = /b\ntargethost = ../../escape/x\n", 5,
                          PARAMETER_FROM_SCRIPT, dir);
    // The run fails with -1 and logs to the plain job-numbered name instead.
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(std::vector<std::string>{"trov-job-5.log"}, o.logs);
    // Nothing was created outside the test directory.
    EXPECT_FALSE(trovtest::Exists(dir / "escape"));
    EXPECT_NE(std::string::npos,
              o.err.find("[targethost]: The target host [../../escape/x] can't name a log file: it holds a '/'.\n"));
}

TEST(JobScriptEdges, JobLogNames) {
    struct Row {
        const char* program;
        const char* script;
        long long jobid;
        const char* log;
    } rows[] = {
        {kBackup, "sessionlocation = /b\nloglevel = 5\n", 42, "trov-job-42.log"},
        {"voviruvizaz", "targethost = node1\nloglevel = 5\n", 42, "job-42-S-node1.log"},
        {"/x/trovbackup", "targethost = node1\nloglevel = 5\n", 42, "job-42-S-node1.log"},
        {"trovrestore", "targethost = node1\nloglevel = 5\n", 42, "trov-job-42.log"},
        // Without a job number the script's own log file is used.
        {kRestore, "logfile = script.log\nloglevel = 5\n", 0, "script.log"},
    };
    // Each row gives program, script, job number and the single expected log. kBackup and
    // "trovrestore" give trov-job-42.log. "voviruvizaz" and "/x/trovbackup" give
    // job-42-S-node1.log, named after the target host.
    for (const Row& row : rows) {
        TempDir dir;
        Outcome o = ParseText(row.program, row.script, row.jobid, PARAMETER_FROM_SCRIPT, dir);
        EXPECT_EQ(0, o.rc) << row.program;
        EXPECT_EQ(std::vector<std::string>{row.log}, o.logs) << row.program;
    }
}

// Keys one by one through the reader: the rules of the key handlers.
struct KeyCase {
    // Case name, used as the test's name and when the parameter is printed.
    const char* name;
    // Program path handed to the command line.
    const char* program;
    std::string script;
    // Whether the run must return 0 with empty stderr, or a negative code with the report header.
    bool ok;
    // Optional further checks on the outcome, run after the common ones.
    std::function<void(const Outcome&)> check;
    // Checked whether the case is expected to pass or fail.
    const char* message = nullptr;  // a line of the report
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyRules : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRules, Case) {
    const KeyCase& c = GetParam();
    TempDir dir;
    Outcome o = ParseText(c.program, c.script, 0, PARAMETER_FROM_SCRIPT, dir);
    if (c.ok) {
        EXPECT_EQ(0, o.rc);
        EXPECT_EQ("", o.err);
    } else {
        EXPECT_LT(o.rc, 0);
        // A failing case must print the report header, not just return a negative code.
        EXPECT_NE(std::string::npos, o.err.find("The job script exists some invalid options:\n")) << o.err;
    }
    if (c.message) {
        EXPECT_NE(std::string::npos, o.err.find(c.message)) << o.err;
    }
    // No case may leave a tracked allocation unfreed, whether its key was accepted or refused.
    EXPECT_FALSE(o.leaked);
    if (c.check) c.check(o);
}

// Each instance is named after its case's name, so names must be unique and valid test names.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyRules,
    ::testing::Values(
        KeyCase{"UnknownKeyOnly", kBackup, "whatever = 1\n", true, nullptr},
        KeyCase{"InvalidJobTypeBeforeGoodKey", kRestore, "jobtype = x\nrpsserver = rps1\n", false,
                [](const Outcome& o) { EXPECT_EQ(1, o.rec->zel.server_info.host_enable); },
                "[jobtype   ]: Invalid jobtype option value x.\n"},
        KeyCase{"JobIdWithSign", kBackup, "jobID = -1\n", false, nullptr, "Invalid jobID option value -1.\n"},
        KeyCase{"JobIdLeadingZeros", kBackup, "jobid = 0077\n", true,
                [](const Outcome& o) { EXPECT_EQ(77, o.rec->session.jobid); }},
        KeyCase{"JobIdOverflow", kBackup, "jobID = 99999999999999999999\n", false, nullptr},
        KeyCase{"SessionType300", kBackup, "sessiontype = 300\n", true,
                [](const Outcome& o) { EXPECT_EQ(44, o.rec->session.session_type); }},
        KeyCase{"SessionType200", kBackup, "sessiontype = 200\n", false, nullptr},
        KeyCase{"Compression3", kBackup, "compression = 3\n", false,
                [](const Outcome& o) { EXPECT_EQ(0, o.rec->session.compress_enable); },
                "Invalid compression option value 3.\n"},
        KeyCase{"CompressionEmpty", kBackup, "compression =\n", false, nullptr, "compression need a value!\n"},
        KeyCase{"ProtocolHttpsAnyCase", kRestore, "rpsprotocol = https\n", true,
                [](const Outcome& o) { EXPECT_EQ(P_HTTPS_T, o.rec->zel.protocol_type); }},
        KeyCase{"ProtocolHttp", kRestore, "rpsprotocol = HTTP\n", true,
                [](const Outcome& o) { EXPECT_EQ(P_HTTP_T, o.rec->zel.protocol_type); }},
        KeyCase{"ProtocolEmptyAndServicePortEmpty", kRestore, "rpsprotocol =\nrpsserviceport =\n", true,
                [](const Outcome& o) {
                    // Empty rpsprotocol and rpsserviceport are accepted. The outcome still has
                    // HTTPS and 8014, the same values a server given without them gets in
                    // RpsRecoveryPointBelowSlashS.
                    EXPECT_EQ(P_HTTPS_T, o.rec->zel.protocol_type);
                    EXPECT_EQ(8014, o.rec->zel.webservice_port);
                }},
        KeyCase{"FixedKeysLandInTheTarget", kRestore,
                "wakeonlan = 2\ntargettype = mac\ntargetoriginaluser =\ntargetoriginalpasswd =\n"
                "targethost = 00:11:22:33:44:55\n",
                true,
                [](const Outcome& o) {
                    const st_node& t = o.rec->target;
                    // wakeonlan keeps its number 2 rather than a plain on flag.
                    EXPECT_EQ(2, t.wol_enable);
                    // targettype mac sets mac_enable.
                    EXPECT_EQ(1, t.mac_enable);
                    // Empty original user and password values still set their enable flags.
                    EXPECT_EQ(1, t.original_user_enable);
                    EXPECT_EQ(1, t.original_passwd_enable);
                    EXPECT_STREQ("00:11:22:33:44:55", t.hostname);  // not split: addressed by MAC
                    // wakeonlan fills the target only; the source's flag stays 0.
                    EXPECT_EQ(0, o.rec->source.wol_enable);
                    // The target keys also turn on remote.
                    EXPECT_EQ(1, o.rec->config.remote_enable);
                }},
        KeyCase{"TargetTypeInvalid", kRestore, "targettype = ipv6\n", false, nullptr,
                "[targettype]: Target type option [targettype] must be specified as \"mac\" or \"ip\" and [ipv6] is "
                "invalid.\n"},
        KeyCase{"EmptyNodeValues", kRestore, "targetuser =\ntargetpasswd =\nuuid =\nbatchid =\n", true,
                [](const Outcome& o) {
                    // Empty values are accepted and still set their enable flags.
                    EXPECT_EQ(1, o.rec->target.user_enable);
                    EXPECT_EQ(1, o.rec->target.passwd_enable);
                    EXPECT_EQ(1, o.rec->config.remote_enable);
                    EXPECT_EQ(1, o.rec->session.uuid_enable);
                    EXPECT_EQ(1, o.rec->config.job_batch_id_enable);
                }},
        KeyCase{"RequiredHostEmpty", kRestore, "serverhost =\n", false, nullptr, "serverhost need a value!\n"},
        KeyCase{"ServerUuid", kRestore, "serveruuid = abc\n", true,
                [](const Outcome& o) {
                    // serveruuid fills the server's hostuuid and also marks the server host as
                    // given.
                    EXPECT_STREQ("abc", o.rec->server.hostuuid);
                    EXPECT_EQ(1, o.rec->server.host_enable);
                }},
        KeyCase{"NoSuchNodeKeyTakesNothing", kRestore, "INVALIDE_OPTION = x\n", true,
                [](const Outcome& o) { EXPECT_STREQ("", o.rec->source.hostuuid); }},
        KeyCase{"VersionKey", kRestore, "version = 1\n", false,
                [](const Outcome& o) { EXPECT_EQ("Version info isn't available now.\n", o.out); }},
        KeyCase{"EmptySourceMachineName", kRestore, "sourcemachinename =\nsourcemachineuuid =\n", true,
                [](const Outcome& o) {
                    // The empty values leave no string, and the outcome shows "<null>".
                    EXPECT_EQ("<null>", o.sourceName);
                    EXPECT_EQ("<null>", o.sourceUuid);
                }},
        KeyCase{"LongUsersCut", kRestore,
                "rpsuser = " + std::string(40, 'u') + "\ndssharepathusername = " + std::string(40, 'd') + "\n", true,
                [](const Outcome& o) {
                    // Values of 40 characters come back cut: the RPS user keeps 32 characters, the
                    // data-store user 31.
                    EXPECT_EQ(std::string(32, 'u'), o.rec->zel.server_info.username);
                    EXPECT_EQ(std::string(31, 'd'), o.rec->zel.data_store.username);
                }},
        KeyCase{"RpsPortNotDigits", kRestore, "rpsport = 9x\n", false, nullptr, "Invalid rpsport option value 9x.\n"},
        KeyCase{"IpLocationNegative", kRestore, "iplocation = -1\n", false, nullptr},
        KeyCase{"RecoverySetCountZero", kRestore, "recoverysetcount = 0\n", false, nullptr},
        KeyCase{"LogLevelSeven", kRestore, "loglevel = 7\n", false, nullptr},
        KeyCase{"ThrottlingEmpty", kRestore, "throttling =\n", false,
                [](const Outcome& o) {
                    // An empty throttling is refused, and neither a string nor a size is kept.
                    EXPECT_EQ("<null>", o.throttling);
                    EXPECT_EQ(0, o.rec->backup_config.throttling_size);
                }},
        KeyCase{"RebootNo", kRestore, "reboot = no\nbootlater = no\nfromcloud = no\n", true,
                [](const Outcome& o) {
                    // The value "no" clears the reboot, bootlater and fromcloud flags.
                    EXPECT_EQ(0, o.rec->config.rescue_reboot_enable);
                    EXPECT_EQ(0, o.rec->config.bootlater_enable);
                    EXPECT_EQ(0, o.rec->config.cloud_enable);
                }},
        KeyCase{"RpsRecoveryPointBelowSlashS", kRestore, "rpsserver = rps1\nrecoverypoint = node/S0000000001\n", true,
                [](const Outcome& o) {
                    // With an RPS server, "node/S0000000001" gets "ZIzire/" inserted before the
                    // part that starts with "S".
                    EXPECT_STREQ("node/ZIzire/S0000000001", o.rec->session.recovery_point);
                    // A server given without a port gets 9898, and the web service port and
                    // protocol get 8014 and HTTPS.
                    EXPECT_EQ(9898u, o.rec->zel.server_info.port);
                    EXPECT_EQ(8014, o.rec->zel.webservice_port);
                    EXPECT_EQ(P_HTTPS_T, o.rec->zel.protocol_type);
                }},
        KeyCase{"RpsRecoveryPointPlain", kRestore, "rpsserver = rps1:9000\nrecoverypoint = S0000000001\n", true,
                [](const Outcome& o) {
                    // A recovery point without "/" is prefixed: "S0000000001" becomes
                    // "ZIzire/S0000000001".
                    EXPECT_STREQ("ZIzire/S0000000001", o.rec->session.recovery_point);
                    // "rps1:9000" splits into host and port, and port_enable is set.
                    EXPECT_STREQ("rps1", o.rec->zel.server_info.hostname);
                    EXPECT_EQ(9000u, o.rec->zel.server_info.port);
                    EXPECT_EQ(1, o.rec->zel.server_info.port_enable);
                }},
        KeyCase{"RpsRecoveryPointKept", kRestore, "rpsserver = rps1\nrecoverypoint = a/ZIzire/S1\n", true,
                [](const Outcome& o) { EXPECT_STREQ("a/ZIzire/S1", o.rec->session.recovery_point); }},
        KeyCase{"RpsWithoutRecoveryPoint", kRestore, "rpsserver = rps1\n", true,
                [](const Outcome& o) {
                    // Without a recovery point, "ZIzire/" is still written, but the field stays
                    // disabled.
                    EXPECT_STREQ("ZIzire/", o.rec->session.recovery_point);
                    EXPECT_EQ(0, o.rec->session.recovery_point_enable);
                }},
        KeyCase{"NoRpsKeepsValues", kRestore, "recoverypoint = node/S1\nrpsport = 0\n", true,
                [](const Outcome& o) {
                    // Without an RPS server the recovery point keeps its value and no defaults are
                    // filled: port 0, service port 0, protocol unknown.
                    EXPECT_STREQ("node/S1", o.rec->session.recovery_point);
                    EXPECT_EQ(0u, o.rec->zel.server_info.port);
                    EXPECT_EQ(0, o.rec->zel.webservice_port);
                    EXPECT_EQ(P_UNKNOWN_T, o.rec->zel.protocol_type);
                }},
        KeyCase{"SmbShare", kRestore, "smbd_server = smb1\nsmbd_share_name = bk\n", true,
                [](const Outcome& o) { EXPECT_STREQ("//smb1/bk", o.rec->fsession.session_location); }},
        KeyCase{"SmbShareWithoutServer", kRestore, "smbd_share_name = bk\n", true,
                [](const Outcome& o) { EXPECT_STREQ("bk", o.rec->fsession.session_location); }},
        KeyCase{"TargetHostSplitAtLastColon", kRestore, "targethost = fe80::1:2222\n", true,
                [](const Outcome& o) {
                    // The split is at the last colon, so "fe80::1:2222" gives host "fe80::1" and
                    // port 2222.
                    EXPECT_STREQ("fe80::1", o.rec->target.hostname);
                    EXPECT_EQ(2222u, o.rec->target.port);
                }},
        KeyCase{"RestoreOnlyKeysInBackup", kBackup,
                "recoverypoint = S1\nreboot = yes\nhostname = h\nconfignic = eth0\nautodhcp = yes\n", false, nullptr,
                "[reboot    ]: The option [reboot] is invalid for [trovbackupvol].\n"},
        KeyCase{"ContinuationAndComments", kRestore,
                "# comment line alone\n\njobname = first\n# appended\n\nEndConfigFile\njobname = x\n", true,
                [](const Outcome& o) { EXPECT_STREQ("first\n# appended", o.rec->session.jobname); }}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace test_param_jobscript
