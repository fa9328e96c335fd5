// Codecs of the argument records: encoded by a caller into a call message,
// decoded by the agent from a request into the request's pool.

#include <stdint.h>

#include "ea.h"
#include "ea_jxdr_util.h"

using ea_jxdr::PoolRecord;
using ea_jxdr::PoolText;

namespace {

// A text field as it goes on the wire; false (and a trace) for no text.
bool Wire(const char* text, const char* field, std::string& out) {
    // The bound is SIZE_MAX, so an argument text is never cut, unlike the fixed buffers of the
    // result codecs; only the helper's false answer can stop an encode.
    if (jxdr_wire_text(text, SIZE_MAX, out)) return true;
    EA_TRACE("encode: no text in %s! \n", field);
    return false;
}

}  // namespace

// The direction is set by message->x_op. Encode reads *record and sets the message's param to
// {"str": msg}. Decode reads {"param": {"str": ...}} from the header x_hd and, only on success,
// repoints record at a new record in the message pool. A null message, a null record when
// encoding, a missing key or an exhausted pool all give -1.
int jxdr_PINGargs(JXDR* message, PINGargs*& record) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        std::string msg;
        if (!record || !Wire(record->msg, "str", msg)) return -1;
        return jxdr_set_param(message, json_pack("{s:s}", "str", msg.c_str()));
    }
    // Any operation other than encode or decode is refused before the header is looked at.
    if (message->x_op != JXDR_DECODE) return -1;
    const char* msg = nullptr;
    // The unpack fails as a whole if "param" or its "str" member is missing or is not a string.
    // msg points into the header's JSON, so it is copied into the pool below.
    if (json_unpack(message->x_hd, "{s:{s:s}}", "param", "str", &msg) != 0) return -1;
    auto* decoded = PoolRecord<PINGargs>(message);
    if (!decoded || !(decoded->msg = PoolText(message, msg))) return -1;
    // msg_len counts the terminator: a "hello" ping gives 6.
    decoded->msg_len = static_cast<int>(strlen(msg)) + 1;
    decoded->discard_msg = false;
    // record changes only after every pool allocation has succeeded, so a failed decode leaves the
    // caller's pointer as it was.
    record = decoded;
    return 0;
}

int jxdr_ExecCmdargs(JXDR* message, ExecCmdargs*& record) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        std::string cmd, user, pwd;
        // Texts are checked in the order cmd, user, pwd. The first one missing stops the encode,
        // and the trace names its wire key ("str" for cmd).
        if (!record || !Wire(record->cmd, "str", cmd) || !Wire(record->user, "user", user) ||
            !Wire(record->pwd, "passwd", pwd)) {
            return -1;
        }
        // The traced length is that of the wire text, which need not equal record->cmd_len.
        EA_TRACE("cmdargs: encode: cmd_len=%d! \n", static_cast<int>(cmd.size()));
        return jxdr_set_param(
            message, json_pack("{s:s,s:b,s:b,s:i,s:s,s:s,s:i}", "str", cmd.c_str(), "msg_mode",
                               record->need_get_return_msg_flag, "block_mode", record->block_flag,
                               "jobid", record->jobid, "user", user.c_str(), "passwd", pwd.c_str(),
                               "sudoflag", record->sudo_flag));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* cmd = nullptr;
    const char* user = nullptr;
    const char* pwd = nullptr;
    int msgMode = 0, blockMode = 0, jobid = 0, sudoFlag = 0;
    // msg_mode and block_mode are "b" members and must be JSON true or false; a number there makes
    // the whole unpack fail.
    if (json_unpack(message->x_hd, "{s:{s:s,s:b,s:b,s:i,s:s,s:s,s:i}}", "param", "str", &cmd,
                    "msg_mode", &msgMode, "block_mode", &blockMode, "jobid", &jobid, "user", &user,
                    "passwd", &pwd, "sudoflag", &sudoFlag) != 0) {
        return -1;
    }
    auto* decoded = PoolRecord<ExecCmdargs>(message);
    // The texts are copied in order. A failure part-way leaves the earlier copies in the pool, but
    // record is not set.
    if (!decoded || !(decoded->cmd = PoolText(message, cmd)) ||
        !(decoded->user = PoolText(message, user)) || !(decoded->pwd = PoolText(message, pwd))) {
        return -1;
    }
    // Only cmd gets a length (with its terminator); user and pwd are stored as bare terminated
    // texts.
    decoded->cmd_len = static_cast<int>(strlen(cmd)) + 1;
    decoded->need_get_return_msg_flag = msgMode;
    decoded->block_flag = blockMode;
    decoded->jobid = jobid;
    decoded->sudo_flag = sudoFlag;
    EA_TRACE("1.cmdargs: decode: cmd_len=%d! \n", static_cast<int>(strlen(cmd)));
    record = decoded;
    return 0;
}

// Encodes four texts under the keys location, user, pwd and point. Each must be present, and
// decode copies all four into the pool before record is set.
int jxdr_Mountargs(JXDR* message, Mountargs*& record) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        std::string location, user, pwd, point;
        if (!record || !Wire(record->session_location, "location", location) ||
            !Wire(record->user, "user", user) || !Wire(record->pwd, "pwd", pwd) ||
            !Wire(record->mount_point, "point", point)) {
            return -1;
        }
        // The traced number is the wire length of the location, not the location itself.
        EA_TRACE("Mountargs: encode: location=%d! \n", static_cast<int>(location.size()));
        return jxdr_set_param(message, json_pack("{s:s,s:s,s:s,s:s}", "location", location.c_str(),
                                                 "user", user.c_str(), "pwd", pwd.c_str(), "point",
                                                 point.c_str()));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* location = nullptr;
    const char* user = nullptr;
    const char* pwd = nullptr;
    const char* point = nullptr;
    if (json_unpack(message->x_hd, "{s:{s:s,s:s,s:s,s:s}}", "param", "location", &location, "user",
                    &user, "pwd", &pwd, "point", &point) != 0) {
        return -1;
    }
    auto* decoded = PoolRecord<Mountargs>(message);
    if (!decoded || !(decoded->session_location = PoolText(message, location)) ||
        !(decoded->user = PoolText(message, user)) || !(decoded->pwd = PoolText(message, pwd)) ||
        !(decoded->mount_point = PoolText(message, point))) {
        return -1;
    }
    record = decoded;
    return 0;
}

// The job id is the only member, so decode takes no pool memory beyond the record.
int jxdr_JOBSTATUSargs(JXDR* message, JOBSTATUSargs*& record) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        if (!record) return -1;
        return jxdr_set_param(message, json_pack("{s:i}", "id", record->jobid));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    int jobid = 0;
    if (json_unpack(message->x_hd, "{s:{s:i}}", "param", "id", &jobid) != 0) return -1;
    auto* decoded = PoolRecord<JOBSTATUSargs>(message);
    if (!decoded) return -1;
    decoded->jobid = jobid;
    record = decoded;
    return 0;
}

// Carries a single uuid text and follows the same encode, decode and pool-copy pattern as the ping
// arguments.
int jxdr_VMDetectargs(JXDR* message, VMDetectArg*& record) {
    if (!message) return -1;
    if (message->x_op == JXDR_ENCODE) {
        std::string uuid;
        if (!record || !Wire(record->uuid, "uuid", uuid)) return -1;
        return jxdr_set_param(message, json_pack("{s:s}", "uuid", uuid.c_str()));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* uuid = nullptr;
    if (json_unpack(message->x_hd, "{s:{s:s}}", "param", "uuid", &uuid) != 0) return -1;
    auto* decoded = PoolRecord<VMDetectArg>(message);
    if (!decoded || !(decoded->uuid = PoolText(message, uuid))) return -1;
    record = decoded;
    return 0;
}

// No member to encode or decode: any message, even a null one, succeeds, and record is left
// untouched.
int jxdr_Noargs(JXDR*, void*&) {
    return 0;
}
