// The codecs of the eight procedures' records, in-process: wire form, round
// trips, what does not decode, bounds and the repair of texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ea.h"
#include "jxdr.h"

namespace {

// Message frees through jxdr_destroy. An empty Message, from a failed jxdr_create, is still fine
// to hold and test with ASSERT_TRUE.
struct MessageFree {
    void operator()(JXDR* m) const { jxdr_destroy(m); }
};
using Message = std::unique_ptr<JXDR, MessageFree>;

std::string Text(JXDR* message) {
    char* text = jxdr_to_string(message);
    std::string out = text ? text : "<none>";
    free(text);
    return out;
}

// The "param" part of a message's text.
std::string ParamText(JXDR* message) {
    json_t* param = json_object_get(message->x_hd, "param");
    char* text = json_dumps(param, JSON_ENSURE_ASCII | JSON_ENCODE_ANY);
    std::string out = text ? text : "<none>";
    free(text);
    return out;
}

// The param text is spliced in raw with type 1 and seq 5, so a param that is not valid JSON gives
// an empty Message.
Message Request(int fn, const std::string& param) {
    std::string text = "{\"ver\": 1, \"type\": 1, \"seq\": 5, \"fn\": " + std::to_string(fn) +
                       ", \"status\": 0, \"param\": " + param + "}";
    return Message(jxdr_create(text.c_str()));
}

// Encodes an argument record into a call and parses the text back as the
// agent would.
template <typename Record>
Message ThroughTheWire(int (*codec)(JXDR*, Record*&), Record& record) {
    // The codec is given a pointer to the caller's record because it takes Record*&. Its result is
    // turned to text and parsed again, so the decoder sees only what the wire text carried.
    Message call(jxdr_create_call(1));
    Record* p = &record;
    EXPECT_EQ(0, codec(call.get(), p));
    return Message(jxdr_create(Text(call.get()).c_str()));
}

// Makes a reply's result record with the codec, lets fill set it, encodes
// it, and parses the text back as a caller would.
template <typename Record, typename Fill>
Message ReplyThroughTheWire(int (*codec)(JXDR*, Record*&), Fill fill, std::string* param = nullptr) {
    // The same codec serves twice on the reply. With a null pointer it makes an empty record in
    // the reply's pool; called again with that record, after fill, it encodes it into param. Both
    // calls must return 0.
    Message request = Request(1, "{}");
    Message reply(jxdr_create_reply(request.get()));
    Record* record = nullptr;
    EXPECT_EQ(0, codec(reply.get(), record));
    EXPECT_NE(nullptr, record);
    fill(*record);
    EXPECT_EQ(0, codec(reply.get(), record));
    if (param) *param = ParamText(reply.get());
    return Message(jxdr_create(Text(reply.get()).c_str()));
}

TEST(ArgumentCodecs, PingRoundTrip) {
    char text[] = "hello \xc3\xa9";
    // The record is msg_len 0, msg and discard_msg true. msg_len is never sent, so it comes back
    // as strlen + 1: "hello " is 6 bytes and é is 2, giving 9.
    PINGargs in = {0, text, true};
    Message wire = ThroughTheWire(jxdr_PINGargs, in);
    EXPECT_EQ(R"({"str": "hello \u00E9"})", ParamText(wire.get()));
    PINGargs* out = nullptr;
    ASSERT_EQ(0, jxdr_PINGargs(wire.get(), out));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(text, out->msg);
    EXPECT_EQ(static_cast<int>(strlen(text)) + 1, out->msg_len);
    EXPECT_FALSE(out->discard_msg);  // never on the wire
}

TEST(ArgumentCodecs, ExecCmdRoundTrip) {
    char cmd[] = "trovbackupvol -j /tmp/job.js";
    char user[] = "operator";
    char pwd[] = "p\"w";
    // Field order is cmd_len, cmd, the return-message flag, the block flag, jobid, user, pwd and
    // sudo_flag. The two flags go out as the booleans msg_mode and block_mode. cmd_len 0 comes
    // back as 28 + 1 = 29.
    ExecCmdargs in = {0, cmd, 0, 1, -7, user, pwd, 1};
    Message wire = ThroughTheWire(jxdr_ExecCmdargs, in);
    EXPECT_EQ(R"({"str": "trovbackupvol -j /tmp/job.js", "msg_mode": false, "block_mode": true, "jobid": -7, "user": "operator", "passwd": "p\"w", "sudoflag": 1})",
              ParamText(wire.get()));
    ExecCmdargs* out = nullptr;
    ASSERT_EQ(0, jxdr_ExecCmdargs(wire.get(), out));
    EXPECT_STREQ(cmd, out->cmd);
    EXPECT_EQ(static_cast<int>(strlen(cmd)) + 1, out->cmd_len);
    EXPECT_EQ(0, out->need_get_return_msg_flag);
    EXPECT_EQ(1, out->block_flag);
    EXPECT_EQ(-7, out->jobid);
    EXPECT_STREQ(user, out->user);
    EXPECT_STREQ(pwd, out->pwd);
    EXPECT_EQ(1, out->sudo_flag);
}

TEST(ArgumentCodecs, EmptyCredentialsDecodeToEmptyTexts) {
    // Empty user and password decode to non-null empty texts. cmd_len is 3, for "id" and its NUL,
    // and msg_mode true sets need_get_return_msg_flag to 1.
    Message m = Request(EXECCMD, R"({"str": "id", "msg_mode": true, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})");
    ExecCmdargs* out = nullptr;
    ASSERT_EQ(0, jxdr_ExecCmdargs(m.get(), out));
    ASSERT_NE(nullptr, out->user);
    ASSERT_NE(nullptr, out->pwd);
    EXPECT_STREQ("", out->user);
    EXPECT_STREQ("", out->pwd);
    EXPECT_EQ(1, out->need_get_return_msg_flag);
    EXPECT_EQ(3, out->cmd_len);
}

TEST(ArgumentCodecs, IntegersOutside32BitsAreTakenModulo) {
    // 4294967297 is 2^32 + 1, so jobid becomes 1. -4294967296 is -2^32, so sudo_flag becomes 0.
    Message m = Request(EXECCMD, R"({"str": "", "msg_mode": true, "block_mode": false, "jobid": 4294967297, "user": "", "passwd": "", "sudoflag": -4294967296})");
    ExecCmdargs* out = nullptr;
    ASSERT_EQ(0, jxdr_ExecCmdargs(m.get(), out));
    EXPECT_EQ(1, out->jobid);
    EXPECT_EQ(0, out->sudo_flag);
}

TEST(ArgumentCodecs, MountJobStatusAndVmDetectRoundTrip) {
    char location[] = "//nas/backup";
    char user[] = "u";
    char pwd[] = "secret";
    char point[] = "";
    // Mountargs goes out under the keys location, user, pwd and point, and decodes into
    // session_location and the rest. An empty point round-trips as "".
    Mountargs mount = {location, user, pwd, point};
    Message wire = ThroughTheWire(jxdr_Mountargs, mount);
    EXPECT_EQ(R"({"location": "//nas/backup", "user": "u", "pwd": "secret", "point": ""})", ParamText(wire.get()));
    Mountargs* mountOut = nullptr;
    ASSERT_EQ(0, jxdr_Mountargs(wire.get(), mountOut));
    EXPECT_STREQ(location, mountOut->session_location);
    EXPECT_STREQ(user, mountOut->user);
    EXPECT_STREQ(pwd, mountOut->pwd);
    EXPECT_STREQ("", mountOut->mount_point);

    // The job id travels under the key "id".
    JOBSTATUSargs status = {31};
    wire = ThroughTheWire(jxdr_JOBSTATUSargs, status);
    EXPECT_EQ(R"({"id": 31})", ParamText(wire.get()));
    JOBSTATUSargs* statusOut = nullptr;
    ASSERT_EQ(0, jxdr_JOBSTATUSargs(wire.get(), statusOut));
    EXPECT_EQ(31, statusOut->jobid);

    char uuid[] = "0f1e2d3c";
    VMDetectArg vm = {uuid};
    wire = ThroughTheWire(jxdr_VMDetectargs, vm);
    EXPECT_EQ(R"({"uuid": "0f1e2d3c"})", ParamText(wire.get()));
    VMDetectArg* vmOut = nullptr;
    ASSERT_EQ(0, jxdr_VMDetectargs(wire.get(), vmOut));
    EXPECT_STREQ(uuid, vmOut->uuid);
}

struct BadArgs {
    const char* name;
    int fn;
    const char* param;
};

// Decodes with the argument codec of fn; the result and whether a record
// came back.
int DecodeArgs(int fn, JXDR* m, bool& gotRecord) {
    // EXECCMD, VMDETECT and CHECKMACHINE share the ExecCmdargs codec, which is why a VMDETECT
    // param with only "str" or "uuid" fails. The starting -99 marks an fn with no case.
    void* record = nullptr;
    int rc = -99;
    switch (fn) {
        case PING: rc = jxdr_any<jxdr_PINGargs>(m, record); break;
        case JOBSTATUS: rc = jxdr_any<jxdr_JOBSTATUSargs>(m, record); break;
        case EXECCMD:
        case VMDETECT:
        case CHECKMACHINE: rc = jxdr_any<jxdr_ExecCmdargs>(m, record); break;
        case MOUNT: rc = jxdr_any<jxdr_Mountargs>(m, record); break;
    }
    gotRecord = record != nullptr;
    return rc;
}

TEST(ArgumentCodecs, MissingKeysAndOtherKindsDoNotDecode) {
    // Every entry has a missing key, a wrong key name, or a value of the wrong JSON kind: a number
    // or text for a boolean, a boolean or a real for an integer, or null for a text.
    const BadArgs cases[] = {
        {"ping_no_str", PING, "{}"},
        {"ping_str_number", PING, R"({"str": 5})"},
        {"ping_param_text", PING, R"("abc")"},
        {"jobstatus_no_id", JOBSTATUS, R"({"jobid": 1})"},
        {"jobstatus_id_bool", JOBSTATUS, R"({"id": true})"},
        {"exec_msg_mode_1", EXECCMD, R"({"str": "ls", "msg_mode": 1, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})"},
        {"exec_block_mode_text", EXECCMD, R"({"str": "ls", "msg_mode": true, "block_mode": "no", "jobid": 1, "user": "", "passwd": "", "sudoflag": 0})"},
        {"exec_sudoflag_bool", EXECCMD, R"({"str": "ls", "msg_mode": true, "block_mode": false, "jobid": 1, "user": "", "passwd": "", "sudoflag": false})"},
        {"exec_no_passwd", EXECCMD, R"({"str": "ls", "msg_mode": true, "block_mode": false, "jobid": 1, "user": "", "sudoflag": 0})"},
        {"exec_pwd_instead_of_passwd", EXECCMD, R"({"str": "ls", "msg_mode": true, "block_mode": false, "jobid": 1, "user": "", "pwd": "", "sudoflag": 0})"},
        {"vmdetect_uuid_only", VMDETECT, R"({"str": "uuid-1"})"},
        {"vmdetect_uuid_key", VMDETECT, R"({"uuid": "uuid-1"})"},
        {"checkmachine_jobid_real", CHECKMACHINE, R"({"str": "c", "msg_mode": true, "block_mode": false, "jobid": 1.5, "user": "", "passwd": "", "sudoflag": 0})"},
        {"mount_point_null", MOUNT, R"({"location": "l", "user": "u", "pwd": "p", "point": null})"},
        {"mount_passwd_instead_of_pwd", MOUNT, R"({"location": "l", "user": "u", "passwd": "p", "point": ""})"},
    };
    for (const auto& c : cases) {
        Message m = Request(c.fn, c.param);
        ASSERT_TRUE(m) << c.name;
        bool gotRecord = true;
        // A refused decode must return -1, give no record and leave the pool untouched, with
        // x_param.p_org still null.
        EXPECT_EQ(-1, DecodeArgs(c.fn, m.get(), gotRecord)) << c.name;
        EXPECT_FALSE(gotRecord) << c.name;
        EXPECT_EQ(nullptr, m->x_param.p_org) << c.name << ": nothing allocated";
    }
}

TEST(ArgumentCodecs, EncodingWithoutATextFailsAndLeavesParamEmpty) {
    char cmd[] = "ls";
    // user is null while cmd and pwd are set. Encoding fails with -1 and param stays "{}", so no
    // part of the record is written.
    ExecCmdargs in = {0, cmd, 0, 0, 0, nullptr, cmd, 0};
    Message call(jxdr_create_call(EXECCMD));
    ExecCmdargs* p = &in;
    EXPECT_EQ(-1, jxdr_ExecCmdargs(call.get(), p));
    EXPECT_EQ("{}", ParamText(call.get()));
}

TEST(ArgumentCodecs, OtherModesAreRefused) {
    Message m(jxdr_create_call(PING));
    // With x_op set to 0, the argument codec refuses with -1, while jxdr_Noargs still succeeds and
    // leaves its record null.
    m->x_op = 0;
    PINGargs* p = nullptr;
    EXPECT_EQ(-1, jxdr_PINGargs(m.get(), p));
    void* none = nullptr;
    EXPECT_EQ(0, jxdr_Noargs(m.get(), none));
    EXPECT_EQ(nullptr, none);
}

TEST(ResultCodecs, EmptyRecordsAreMadeInTheReplysPoolWithTheirBuffers) {
    Message request = Request(1, "{}");
    struct Case {
        const char* name;
        jxdr_codec codec;
        int bytes;  // record and buffer
    } cases[] = {
        {"ping", jxdr_any<jxdr_PINGres>, static_cast<int>(sizeof(PINGres)) + kPingMsgSize},
        {"exec", jxdr_any<jxdr_ExecCmdres>, static_cast<int>(sizeof(ExecCmdres)) + kExecCmdResSize},
        {"mount", jxdr_any<jxdr_Mountres>, static_cast<int>(sizeof(Mountres)) + kMountPointSize},
        {"status", jxdr_any<jxdr_JOBSTATUSres>, static_cast<int>(sizeof(JOB_STATUS)) + kActivityLogSize},
        {"log", jxdr_any<jxdr_AGENTLOGres>, static_cast<int>(sizeof(AGENTLOGres)) + kActivityLogSize},
        {"result", jxdr_any<jxdr_JOBRESULTres>, static_cast<int>(sizeof(JOB_RESULT))},
        {"vm", jxdr_any<jxdr_VMDetectres>, static_cast<int>(sizeof(VMDetectInfo_t))},
    };
    // Each result codec on a fresh reply, called with a null pointer, puts its record at the start
    // of the reply's pool. l_rem then drops by exactly the record size plus its buffer. The job
    // result and VM records have no separate buffer.
    for (const auto& c : cases) {
        Message reply(jxdr_create_reply(request.get()));
        void* record = nullptr;
        ASSERT_EQ(0, c.codec(reply.get(), record)) << c.name;
        ASSERT_NE(nullptr, record) << c.name;
        EXPECT_EQ(reply->x_param.p_org.get(), record) << c.name;
        EXPECT_EQ(kPoolSize - c.bytes, reply->x_param.l_rem) << c.name;
    }
}

TEST(ResultCodecs, RecordMadeAfterTextsIsAligned) {
    // jxdr_reply turns a decoded request, whose pool already holds texts,
    // into its reply; the result record made there must still be aligned.
    Message m = Request(PING, R"({"str": "odd"})");
    PINGargs* args = nullptr;
    ASSERT_EQ(0, jxdr_PINGargs(m.get(), args));
    PINGres* result = nullptr;
    ASSERT_EQ(0, jxdr_PINGres(m.get(), result));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(result) % alignof(PINGres));
    // msg_len 0 shows the record was made empty even though the pool already held the decoded
    // "odd".
    EXPECT_EQ(0, result->msg_len);
}

TEST(ResultCodecs, PingReply) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_PINGres,
        [](PINGres& r) {
            strcpy(r.msg, "echo");
            r.msg_len = 5;
            r.stamp = 1700000123;
        },
        &param);
    // The ping reply goes out under the keys "str" and "sp". When decoding, the caller supplies
    // the text buffer and its size in the record.
    EXPECT_EQ(R"({"str": "echo", "sp": 1700000123})", param);
    char buffer[64];
    PINGres out = {0, sizeof buffer, buffer};
    PINGres* p = &out;
    ASSERT_EQ(0, jxdr_PINGres(wire.get(), p));
    EXPECT_STREQ("echo", buffer);
    EXPECT_EQ(5, out.msg_len);
    EXPECT_EQ(1700000123, out.stamp);
}

TEST(ResultCodecs, PingEchoIsCutToTheCallersBuffer) {
    Message m = Request(PING, R"({"str": "abcdefgh", "sp": 1})");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    PINGres out = {0, sizeof buffer, buffer};
    PINGres* p = &out;
    // The caller's buffer holds 4 bytes, so "abcdefgh" is cut to "abc" plus its NUL and msg_len
    // becomes 4.
    ASSERT_EQ(0, jxdr_PINGres(m.get(), p));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(4, out.msg_len);
}

TEST(ResultCodecs, ExecCmdReplyAndItsUtf8Repair) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_ExecCmdres,
        [](ExecCmdres& r) {
            // "\xff\xfe" is not UTF-8, while é is. The text is 8 + 2 + 4 + 2 + 1 = 17 bytes, which
            // gives retmsg_len 17.
            strcpy(r.cmd, "total 0\n\xff\xfe caf\xc3\xa9\n");
            r.cmd_len = static_cast<int>(strlen(r.cmd));
            r.cmd_ret = 2;
        },
        &param);
    // The whole record goes out, the two stray bytes replaced.
    EXPECT_EQ(R"({"str": "total 0\n?? caf\u00E9\n", "ret": 2, "retmsg_len": 17})", param);
    ExecCmdres out = {};
    ExecCmdres* p = &out;
    // out.cmd is null, so the decoder takes the text's buffer from the reply's pool. The repaired
    // text, with '?' for each stray byte and é intact, comes back as is.
    ASSERT_EQ(0, jxdr_ExecCmdres(wire.get(), p));
    EXPECT_EQ(2, out.cmd_ret);
    EXPECT_EQ(17, out.cmd_len);
    ASSERT_NE(nullptr, out.cmd);  // taken from the reply's pool
    EXPECT_STREQ("total 0\n?? caf\xc3\xa9\n", out.cmd);
}

TEST(ResultCodecs, ExecCmdTextIsCutToRetmsgLenAndItsBuffer) {
    Message m = Request(EXECCMD, R"({"str": "abcdef", "ret": 0, "retmsg_len": 3})");
    ExecCmdres out = {};
    ExecCmdres* p = &out;
    ASSERT_EQ(0, jxdr_ExecCmdres(m.get(), p));
    EXPECT_STREQ("abc", out.cmd);
    // A length beyond the text takes only the text.
    m = Request(EXECCMD, R"({"str": "ab", "ret": 0, "retmsg_len": 1000000})");
    ExecCmdres longer = {};
    p = &longer;
    ASSERT_EQ(0, jxdr_ExecCmdres(m.get(), p));
    EXPECT_STREQ("ab", longer.cmd);
    EXPECT_EQ(1000000, longer.cmd_len);
    // The text is cut to what exists, but cmd_len keeps 1,000,000. The pool still loses only the
    // fixed kExecCmdResSize buffer.
    EXPECT_EQ(kPoolSize - kExecCmdResSize, m->x_param.l_rem);
}

TEST(ResultCodecs, FullExecCmdBufferGoesOutWhole) {
    std::string param;
    ReplyThroughTheWire(
        jxdr_ExecCmdres,
        [](ExecCmdres& r) {
            memset(r.cmd, 'z', kExecCmdResSize);  // not even terminated
            r.cmd_len = kExecCmdResSize - 1;
        },
        &param);
    // With no terminator, the encoder sends cmd_len bytes, so every z goes out. retmsg_len 204799
    // here is kExecCmdResSize - 1.
    EXPECT_EQ("{\"str\": \"" + std::string(kExecCmdResSize - 1, 'z') + "\", \"ret\": 0, \"retmsg_len\": 204799}", param);
}

TEST(ResultCodecs, MountReply) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_Mountres,
        [](Mountres& r) {
            strcpy(r.mount_point, "/ZEL_ROOT/");
            r.mount_point_len = 10;
        },
        &param);
    EXPECT_EQ(R"({"str": "/ZEL_ROOT/", "ret": 0, "len": 10})", param);
    Mountres out = {};
    Mountres* p = &out;
    ASSERT_EQ(0, jxdr_Mountres(wire.get(), p));
    EXPECT_STREQ("/ZEL_ROOT/", out.mount_point);
    EXPECT_EQ(10, out.mount_point_len);

    // "len" 4 cuts "/mnt/abcdef" to "/mnt", and ret 1 is carried across unchanged.
    Message cut = Request(MOUNT, R"({"str": "/mnt/abcdef", "ret": 1, "len": 4})");
    Mountres cutOut = {};
    p = &cutOut;
    ASSERT_EQ(0, jxdr_Mountres(cut.get(), p));
    EXPECT_STREQ("/mnt", cutOut.mount_point);
    EXPECT_EQ(1, cutOut.ret);
}

TEST(ResultCodecs, JobStatusReplyCarriesEveryKeyAndNoMetaDataSize) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_JOBSTATUSres,
        [](JOB_STATUS& s) {
            s.sts = 5;
            s.typ = 4;
            s.stg = 2;
            strcpy(s.vol.name, "/dev/vdb1");
            s.vol.tm_usd = 2147483648u;
            s.vol.dt_all = 50;
            s.vol.dt_fin = 1ull << 35;
            s.tm_usd = 10;
            s.dt_fin = 7;
            strcpy(s.act_log, "line\n");
            s.act_size = 6;
            s.processed_data_w = 1ull << 40;
            s.throughput_w = 99;
            // The sixth value, 40, never goes out and decodes as 0. The first two come out as
            // is_dedup 1 and valid 0.
            s.job_statistic = {1, 0, 10, 20, 30, 40};
        },
        &param);
    // tm_usd 2147483648 (2^31) appears as -2147483648 in the text yet decodes back unsigned, while
    // the 64-bit values 2^35 and 2^40 are written in full.
    EXPECT_EQ(R"({"sts": 5, "typ": 4, "stg": 2, "act_size": 6, "act_log": "line\n", )"
              R"("vol": {"name": "/dev/vdb1", "tm_usd": -2147483648, "tm_rem": 0, "dt_all": 50, "dt_fin": 34359738368}, )"
              R"("tm_usd": 10, "tm_rem": 0, "dt_all": 0, "dt_fin": 7, "enc": 0, "cmp": 0, "lmt": 0, )"
              R"("proc_data_w": 1099511627776, "throughput_w": 99, )"
              R"("stat": {"valid": 0, "is_dedup": 1, "total_data": 10, "unique_data": 20, "compressed_data": 30}})",
              param);
    JOB_STATUS out = {};
    JOB_STATUS* p = &out;
    ASSERT_EQ(0, jxdr_JOBSTATUSres(wire.get(), p));
    // The unary + turns each member into a plain value, and act_log into a pointer, before gtest
    // takes its arguments by reference.
    EXPECT_EQ(5u, +out.sts);
    EXPECT_EQ(4u, +out.typ);
    EXPECT_EQ(2u, +out.stg);
    EXPECT_STREQ("/dev/vdb1", out.vol.name);
    EXPECT_EQ(2147483648u, +out.vol.tm_usd);
    EXPECT_EQ(50u, +out.vol.dt_all);
    EXPECT_EQ(1ull << 35, +out.vol.dt_fin);
    EXPECT_EQ(10u, +out.tm_usd);
    EXPECT_EQ(7u, +out.dt_fin);
    EXPECT_EQ(6u, +out.act_size);
    EXPECT_STREQ("line\n", +out.act_log);
    EXPECT_EQ(1ull << 40, +out.processed_data_w);
    EXPECT_EQ(99u, +out.throughput_w);
    EXPECT_EQ(1, +out.job_statistic.DedupFlag);
    EXPECT_EQ(0, +out.job_statistic.DataIsValid);
    EXPECT_EQ(10u, +out.job_statistic.TotalDataSize);
    EXPECT_EQ(20u, +out.job_statistic.UniqueDataSize);
    EXPECT_EQ(30u, +out.job_statistic.CompressedDataSize);
    EXPECT_EQ(0u, +out.job_statistic.MetaDataSize);
}

TEST(ResultCodecs, ReceivedActivityTextsAreBounded) {
    const std::string big(40000, 'L');
    const std::string status =
        R"({"sts": 1, "typ": 1, "stg": 1, "act_size": 40001, "act_log": ")" + big +
        R"(", "vol": {"name": ")" + std::string(300, 'n') +
        R"(", "tm_usd": 0, "tm_rem": 0, "dt_all": 0, "dt_fin": 0}, "tm_usd": 0, "tm_rem": 0, "dt_all": 0, "dt_fin": 0, )"
        R"("enc": 0, "cmp": 0, "lmt": 0, "proc_data_w": 0, "throughput_w": 0, )"
        R"("stat": {"valid": 0, "is_dedup": 0, "total_data": 0, "unique_data": 0, "compressed_data": 0}})";
    Message m = Request(JOBSTATUS, status);
    ASSERT_TRUE(m);
    JOB_STATUS out = {};
    JOB_STATUS* p = &out;
    ASSERT_EQ(0, jxdr_JOBSTATUSres(m.get(), p));
    // The 40,000-byte log is cut to kActivityLogSize - 1 characters, and act_size is clamped to
    // kActivityLogSize. The 300-character volume name keeps 254.
    EXPECT_EQ(static_cast<UINT32>(kActivityLogSize), +out.act_size);
    EXPECT_EQ(std::string(kActivityLogSize - 1, 'L'), +out.act_log);
    EXPECT_EQ(std::string(254, 'n'), out.vol.name);

    // A size smaller than the text cuts it to the size.
    Message log = Request(AGENTLOG, R"({"size": 4, "ActivityLogs": "abcdef"})");
    AGENTLOGres logOut = {};
    AGENTLOGres* lp = &logOut;
    ASSERT_EQ(0, jxdr_AGENTLOGres(log.get(), lp));
    EXPECT_EQ(4, logOut.logSize);
    EXPECT_STREQ("abc", logOut.pLog);

    // A size beyond the buffer is clamped to kActivityLogSize, and the text is cut to fit with its
    // terminator.
    Message huge = Request(AGENTLOG, R"({"size": 99999, "ActivityLogs": ")" + big + "\"}");
    AGENTLOGres hugeOut = {};
    lp = &hugeOut;
    ASSERT_EQ(0, jxdr_AGENTLOGres(huge.get(), lp));
    EXPECT_EQ(kActivityLogSize, hugeOut.logSize);
    EXPECT_EQ(std::string(kActivityLogSize - 1, 'L'), hugeOut.pLog);

    Message none = Request(AGENTLOG, R"({"size": 0, "ActivityLogs": "ignored"})");
    AGENTLOGres noneOut = {};
    lp = &noneOut;
    ASSERT_EQ(0, jxdr_AGENTLOGres(none.get(), lp));
    // Size 0 leaves pLog null, and the text that came with it is ignored.
    EXPECT_EQ(nullptr, noneOut.pLog);
}

TEST(ResultCodecs, AgentLogReply) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_AGENTLOGres,
        [](AGENTLOGres& r) {
            strcpy(r.pLog, "Volume /dev/sda1 done.\n");
            // logSize 24 counts the 23 characters and the NUL. The reply goes out under the keys
            // "size" and "ActivityLogs".
            r.logSize = 24;
        },
        &param);
    EXPECT_EQ(R"({"size": 24, "ActivityLogs": "Volume /dev/sda1 done.\n"})", param);
    char buffer[kActivityLogSize];
    AGENTLOGres out = {0, buffer};
    AGENTLOGres* p = &out;
    ASSERT_EQ(0, jxdr_AGENTLOGres(wire.get(), p));
    EXPECT_EQ(24, out.logSize);
    EXPECT_STREQ("Volume /dev/sda1 done.\n", buffer);
}

TEST(ResultCodecs, JobResultReplyWithUnterminatedTextsFromAFile) {
    std::string param;
    Message wire = ReplyThroughTheWire(
        jxdr_JOBRESULTres,
        [](JOB_RESULT& r) {
            r.processed_data_read = 1;
            r.throughput_read = 3000000000u;
            r.processed_data_write = 2;
            r.throughput_write = 3;
            r.recovery_count = 4;
            r.protected_data = 5;
            // sessionNo (32 bytes) and sessionGuid (37 bytes) are filled with no NUL, and all
            // their bytes still go out.
            memset(r.sessionNo, '1', sizeof r.sessionNo);
            memset(r.sessionGuid, 'g', sizeof r.sessionGuid);
        },
        &param);
    // throughput_read 3000000000 appears as 3000000000 - 2^32 = -1294967296 in the text, yet
    // decodes back unsigned.
    EXPECT_EQ(R"({"proc_data_r": 1, "throughput_r": -1294967296, "proc_data_w": 2, "throughput_w": 3, )"
              R"("rec_count": 4, "protect_data": 5, "session": ")" + std::string(32, '1') +
                  R"(", "sessionGuid": ")" + std::string(37, 'g') + "\"}",
              param);
    JOB_RESULT out;
    // The 'x' filling shows the decoder terminates the texts itself, keeping 31 and 36 characters
    // so the NUL fits.
    memset(&out, 'x', sizeof out);
    JOB_RESULT* p = &out;
    ASSERT_EQ(0, jxdr_JOBRESULTres(wire.get(), p));
    EXPECT_EQ(3000000000u, +out.throughput_read);
    EXPECT_EQ(std::string(31, '1'), out.sessionNo);
    EXPECT_EQ(std::string(36, 'g'), out.sessionGuid);
}

TEST(ResultCodecs, ZeroJobResultAndVmDetect) {
    std::string param;
    // An untouched record encodes as all zeros and empty texts. The VM record goes out under the
    // keys type, local, socks and isuek.
    ReplyThroughTheWire(jxdr_JOBRESULTres, [](JOB_RESULT&) {}, &param);
    EXPECT_EQ(R"({"proc_data_r": 0, "throughput_r": 0, "proc_data_w": 0, "throughput_w": 0, "rec_count": 0, "protect_data": 0, "session": "", "sessionGuid": ""})",
              param);
    Message wire = ReplyThroughTheWire(
        jxdr_VMDetectres,
        [](VMDetectInfo_t& v) {
            v.vpt_type = 1;
            v.is_local = 1;
            v.socks = 2;
            v.is_oracle_uek = 1;
        },
        &param);
    EXPECT_EQ(R"({"type": 1, "local": 1, "socks": 2, "isuek": 1})", param);
    VMDetectInfo_t out = {};
    VMDetectInfo_t* p = &out;
    ASSERT_EQ(0, jxdr_VMDetectres(wire.get(), p));
    EXPECT_EQ(1, out.vpt_type);
    EXPECT_EQ(1, out.is_local);
    EXPECT_EQ(2, out.socks);
    EXPECT_EQ(1, out.is_oracle_uek);
}

TEST(ResultCodecs, RepliesThatDoNotDecodeAreRefused) {
    // The param lacks nearly every key, so each result codec refuses it with -1.
    Message m = Request(JOBRESULT, R"({"proc_data_r": 1})");
    JOB_RESULT result = {};
    JOB_RESULT* rp = &result;
    EXPECT_EQ(-1, jxdr_JOBRESULTres(m.get(), rp));
    VMDetectInfo_t info = {};
    VMDetectInfo_t* vp = &info;
    EXPECT_EQ(-1, jxdr_VMDetectres(m.get(), vp));
    JOB_STATUS status = {};
    JOB_STATUS* sp = &status;
    EXPECT_EQ(-1, jxdr_JOBSTATUSres(m.get(), sp));
    AGENTLOGres log = {};
    AGENTLOGres* lp = &log;
    EXPECT_EQ(-1, jxdr_AGENTLOGres(m.get(), lp));
    // "sp" given as the text "1" instead of a number is refused too.
    Message ping = Request(PING, R"({"str": "a", "sp": "1"})");
    PINGres pong = {};
    PINGres* pp = &pong;
    EXPECT_EQ(-1, jxdr_PINGres(ping.get(), pp));
}

}  // namespace
