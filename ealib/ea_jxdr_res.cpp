// Codecs of the result records. Given no record they make an empty one, with
// its fixed text buffer, in the reply's pool (that is how a reply's result
// record comes to be); in a reply being built they encode it; in a received
// reply they decode it into the caller's record.
//
// Texts are taken bounded by their buffers, whatever the service or a file
// left there, and made well-formed UTF-8 before packing.

#include <stdint.h>

#include "ea.h"
#include "ea_jxdr_util.h"

using ea_jxdr::CopyCut;
using ea_jxdr::PoolRecord;

namespace {

// The longest text a fixed array holds with room for its terminator; a 64-byte array, for example,
// takes 63 characters.
constexpr size_t kMaxVolName = sizeof(JOB_VOL_STATUS::name) - 1;
constexpr size_t kMaxSessionNo = sizeof(JOB_RESULT::sessionNo) - 1;
constexpr size_t kMaxSessionGuid = sizeof(JOB_RESULT::sessionGuid) - 1;

// A wire text from a fixed buffer of size bytes (at most size - 1 of text).
std::string Wire(const char* text, size_t size) {
    std::string out;
    // size - 1 is the bound handed to the helper, so a kPingMsgSize buffer gives at most
    // kPingMsgSize - 1 bytes of text. A null pointer goes out as an empty text. The helper's
    // result is not checked, so the encoders never fail on a text.
    jxdr_wire_text(text ? text : "", size - 1, out);
    return out;
}

// A record with a text buffer of bufferSize bytes, both in the pool.
template <typename Record>
Record* NewRecord(JXDR* message, char* Record::*buffer, int bufferSize) {
    // PoolRecord first pads the pool to the record's alignment, since earlier text allocations can
    // leave the next byte misaligned.
    auto* record = PoolRecord<Record>(message);
    if (!record) return nullptr;
    // A null member pointer (as for JOB_RESULT and VMDetectInfo_t) makes only the record. If the
    // buffer allocation fails, null is returned, and the record already taken stays in the pool
    // unused.
    if (buffer && !(record->*buffer = jxdr_param_alloc(message, bufferSize))) return nullptr;
    return record;
}

// Size of a received activity text: above the buffer it is lowered.
int BoundedLogSize(int size) {
    // A size above the buffer is lowered to kActivityLogSize. Zero and negative sizes pass through
    // unchanged, and TakeActivityText then stores no text.
    if (size > kActivityLogSize) {
        EA_TRACE("log size is too large, it will be trancated.\n");
        return kActivityLogSize;
    }
    return size;
}

// Copies a received activity text of the given size (text length plus 1)
// into *buffer, taking a buffer of that size from the pool when there is
// none. -2 when no buffer can be had.
int TakeActivityText(JXDR* message, int size, const char* text, char*& buffer) {
    // A size of zero or less copies nothing and leaves the buffer as it was, null included.
    if (size <= 0) return 0;
    // A buffer made here is exactly size bytes. A buffer the record already has is taken to hold
    // kActivityLogSize bytes, as NewRecord made it.
    if (!buffer && !(buffer = jxdr_param_alloc(message, size))) return -2;
    // The copy is cut at the announced size: size 5 with text "abcdefgh" stores "abcd". A shorter
    // text stops at its own end.
    CopyCut(buffer, text, static_cast<size_t>(std::min(size - 1, kActivityLogSize - 1)));
    return 0;
}

}  // namespace

// Each result codec runs in three ways. With no record it makes one in the pool and returns. When
// encoding it packs *record. When decoding it fills the existing record. Here msg_len is not set
// when the record is made.
int jxdr_PINGres(JXDR* message, PINGres*& record) {
    if (!message) return -1;
    if (!record) {
        record = NewRecord<PINGres>(message, &PINGres::msg, kPingMsgSize);
        return record ? 0 : -1;
    }
    if (message->x_op == JXDR_ENCODE) {
        std::string msg = Wire(record->msg, kPingMsgSize);
        // stamp is narrowed to int on the wire.
        return jxdr_set_param(message, json_pack("{s:s,s:i}", "str", msg.c_str(), "sp",
                                                 static_cast<int>(record->stamp)));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* msg = nullptr;
    int stamp = 0;
    if (json_unpack(message->x_hd, "{s:{s:s,s:i}}", "param", "str", &msg, "sp", &stamp) != 0) {
        return -1;
    }
    // A caller's record with no buffer gets one of kPingMsgSize bytes, and msg_len is set to match
    // that capacity.
    if (!record->msg) {
        if (!(record->msg = jxdr_param_alloc(message, kPingMsgSize))) return -1;
        record->msg_len = kPingMsgSize;
    }
    // msg_len is the buffer's capacity on entry and the stored length plus terminator on exit.
    // With msg_len 16 and "hello", 5 characters are copied and msg_len becomes 6. With msg_len 0
    // or less, msg is left untouched.
    if (record->msg_len > 0) {
        record->msg_len = static_cast<int>(CopyCut(record->msg, msg, record->msg_len - 1)) + 1;
    }
    record->stamp = stamp;
    return 0;
}

int jxdr_ExecCmdres(JXDR* message, ExecCmdres*& record) {
    if (!message) return -1;
    if (!record) {
        record = NewRecord<ExecCmdres>(message, &ExecCmdres::cmd, kExecCmdResSize);
        return record ? 0 : -1;
    }
    if (message->x_op == JXDR_ENCODE) {
        std::string text = Wire(record->cmd, kExecCmdResSize);
        // retmsg_len sends cmd_len as the record holds it, not the length of the text that goes
        // out.
        return jxdr_set_param(message, json_pack("{s:s,s:i,s:i}", "str", text.c_str(), "ret",
                                                 record->cmd_ret, "retmsg_len", record->cmd_len));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* text = nullptr;
    int ret = 0, len = 0;
    if (json_unpack(message->x_hd, "{s:{s:s,s:i,s:i}}", "param", "str", &text, "ret", &ret,
                    "retmsg_len", &len) != 0) {
        return -1;
    }
    record->cmd_ret = ret;
    record->cmd_len = len;
    // The text is cut to retmsg_len; a buffer of the caller's holds
    // kExecCmdResSize bytes.
    const int keep = std::min(len, kExecCmdResSize - 1);
    // A buffer is made only when there is text to keep, and it is sized keep + 1. For example,
    // retmsg_len 10 gives an 11-byte buffer holding at most 10 characters. When keep is 0 or less
    // and there is no buffer, cmd stays null.
    if (!record->cmd && keep > 0 && !(record->cmd = jxdr_param_alloc(message, keep + 1))) return -1;
    // max(keep, 0) makes a negative retmsg_len write only a terminator into an existing buffer.
    if (record->cmd) CopyCut(record->cmd, text, static_cast<size_t>(std::max(keep, 0)));
    return 0;
}

int jxdr_Mountres(JXDR* message, Mountres*& record) {
    if (!message) return -1;
    if (!record) {
        record = NewRecord<Mountres>(message, &Mountres::mount_point, kMountPointSize);
        return record ? 0 : -1;
    }
    if (message->x_op == JXDR_ENCODE) {
        std::string point = Wire(record->mount_point, kMountPointSize);
        return jxdr_set_param(message, json_pack("{s:s,s:i,s:i}", "str", point.c_str(), "ret",
                                                 record->ret, "len", record->mount_point_len));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    const char* point = nullptr;
    int ret = 0, len = 0;
    if (json_unpack(message->x_hd, "{s:{s:s,s:i,s:i}}", "param", "str", &point, "ret", &ret, "len",
                    &len) != 0) {
        return -1;
    }
    record->ret = ret;
    record->mount_point_len = len;
    // Unlike the command result, the buffer is always made at the full kMountPointSize, even for
    // an empty text.
    if (!record->mount_point && !(record->mount_point = jxdr_param_alloc(message, kMountPointSize))) {
        return -1;
    }
    // The copy is bounded by both the sent len and the buffer. len 300 with "/mnt/x" stores
    // "/mnt/x", because CopyCut stops at the text's end; len 0 or below stores an empty string.
    CopyCut(record->mount_point, point, static_cast<size_t>(std::clamp(len, 0, kMountPointSize - 1)));
    return 0;
}

// Pack and unpack share one format so key order and types stay in step. "I" is a 64-bit json_int_t
// and "i" an int. The nested "vol" object reuses the keys tm_usd, tm_rem, dt_all and dt_fin that
// also appear at the top level. Decode wraps the format in {s: ...} to reach "param".
#define JOB_STATUS_FORMAT                                                                       \
    "{s:i, s:i, s:i, s:i, s:s, s:{s:s, s:i, s:i, s:I, s:I}, s:i, s:i, s:I, s:I, s:i, s:i, s:i, " \
    "s:I, s:i, s:{s:i,s:i,s:I,s:I,s:I}}"

int jxdr_JOBSTATUSres(JXDR* message, JOB_STATUS*& record) {
    if (!message) return -1;
    if (!record) {
        auto* made = PoolRecord<JOB_STATUS>(message);
        if (!made) return -1;
        // A new status gets an act_log buffer of kActivityLogSize bytes; the volume name is an
        // array inside the record and needs no buffer.
        if (!(made->act_log = jxdr_param_alloc(message, kActivityLogSize))) {
            EA_TRACE("jxdr_param_alloc failed");
            return -1;
        }
        record = made;
        return 0;
    }
    JOB_STATUS& s = *record;
    if (message->x_op == JXDR_ENCODE) {
        std::string log = Wire(s.act_log, kActivityLogSize);
        // vol.name is an array, so sizeof gives its full capacity as the bound.
        std::string name = Wire(s.vol.name, sizeof s.vol.name);
        const JOBSTAT& st = s.job_statistic;
        // Unsigned fields are cast to the signed JSON integer types here and cast back to UINT32
        // or UINT64 on decode.
        json_t* param = json_pack(
            JOB_STATUS_FORMAT, "sts", static_cast<int>(s.sts), "typ", static_cast<int>(s.typ), "stg",
            static_cast<int>(s.stg), "act_size", static_cast<int>(s.act_size), "act_log", log.c_str(),
            "vol", "name", name.c_str(), "tm_usd", static_cast<int>(s.vol.tm_usd), "tm_rem",
            static_cast<int>(s.vol.tm_rem), "dt_all", static_cast<json_int_t>(s.vol.dt_all), "dt_fin",
            static_cast<json_int_t>(s.vol.dt_fin), "tm_usd", static_cast<int>(s.tm_usd), "tm_rem",
            static_cast<int>(s.tm_rem), "dt_all", static_cast<json_int_t>(s.dt_all), "dt_fin",
            static_cast<json_int_t>(s.dt_fin), "enc", static_cast<int>(s.enc), "cmp",
            static_cast<int>(s.cmp), "lmt", static_cast<int>(s.lmt), "proc_data_w",
            static_cast<json_int_t>(s.processed_data_w), "throughput_w",
            static_cast<int>(s.throughput_w), "stat", "valid", static_cast<int>(st.DataIsValid),
            "is_dedup", static_cast<int>(st.DedupFlag), "total_data",
            static_cast<json_int_t>(st.TotalDataSize), "unique_data",
            static_cast<json_int_t>(st.UniqueDataSize), "compressed_data",
            static_cast<json_int_t>(st.CompressedDataSize));
        return jxdr_set_param(message, param);
    }
    if (message->x_op != JXDR_DECODE) return -1;
    // Values land in locals first, so a failed unpack leaves the caller's record untouched.
    int sts = 0, typ = 0, stg = 0, actSize = 0, volTmUsd = 0, volTmRem = 0, tmUsd = 0, tmRem = 0;
    int enc = 0, cmp = 0, lmt = 0, throughputW = 0, valid = 0, dedup = 0;
    json_int_t volDtAll = 0, volDtFin = 0, dtAll = 0, dtFin = 0, procDataW = 0, total = 0, unique = 0,
               compressed = 0;
    const char* log = nullptr;
    const char* name = nullptr;
    if (json_unpack(message->x_hd, "{s:" JOB_STATUS_FORMAT "}", "param", "sts", &sts, "typ", &typ,
                    "stg", &stg, "act_size", &actSize, "act_log", &log, "vol", "name", &name,
                    "tm_usd", &volTmUsd, "tm_rem", &volTmRem, "dt_all", &volDtAll, "dt_fin",
                    &volDtFin, "tm_usd", &tmUsd, "tm_rem", &tmRem, "dt_all", &dtAll, "dt_fin",
                    &dtFin, "enc", &enc, "cmp", &cmp, "lmt", &lmt, "proc_data_w", &procDataW,
                    "throughput_w", &throughputW, "stat", "valid", &valid, "is_dedup", &dedup,
                    "total_data", &total, "unique_data", &unique, "compressed_data",
                    &compressed) != 0) {
        EA_TRACE("Error! \n");
        return -1;
    }
    s.sts = static_cast<UINT32>(sts);
    s.typ = static_cast<UINT32>(typ);
    s.stg = static_cast<UINT32>(stg);
    // kMaxVolName keeps the decoded name terminated within its array.
    CopyCut(s.vol.name, name, kMaxVolName);
    s.vol.tm_usd = static_cast<UINT32>(volTmUsd);
    s.vol.tm_rem = static_cast<UINT32>(volTmRem);
    s.vol.dt_all = static_cast<UINT64>(volDtAll);
    s.vol.dt_fin = static_cast<UINT64>(volDtFin);
    s.tm_usd = static_cast<UINT32>(tmUsd);
    s.tm_rem = static_cast<UINT32>(tmRem);
    s.dt_all = static_cast<UINT64>(dtAll);
    s.dt_fin = static_cast<UINT64>(dtFin);
    s.enc = static_cast<UINT32>(enc);
    s.cmp = static_cast<UINT32>(cmp);
    s.lmt = static_cast<UINT32>(lmt);
    s.processed_data_w = static_cast<UINT64>(procDataW);
    s.throughput_w = static_cast<UINT32>(throughputW);
    s.job_statistic.DataIsValid = valid;
    s.job_statistic.DedupFlag = dedup;
    s.job_statistic.TotalDataSize = static_cast<UINT64>(total);
    s.job_statistic.UniqueDataSize = static_cast<UINT64>(unique);
    s.job_statistic.CompressedDataSize = static_cast<UINT64>(compressed);
    // act_size is stored after the cap, so it never exceeds kActivityLogSize.
    actSize = BoundedLogSize(actSize);
    s.act_size = static_cast<UINT32>(actSize);
    // Going through a local buffer lets TakeActivityText put a new pool buffer in act_log when
    // there was none.
    char* buffer = s.act_log;
    int rc = TakeActivityText(message, actSize, log, buffer);
    s.act_log = buffer;
    // An allocation failure (-2) is reported as -1 here, unlike in the agent-log result.
    return rc == 0 ? 0 : -1;
}

int jxdr_AGENTLOGres(JXDR* message, AGENTLOGres*& record) {
    if (!message) return -1;
    if (!record) {
        record = NewRecord<AGENTLOGres>(message, &AGENTLOGres::pLog, kActivityLogSize);
        return record ? 0 : -1;
    }
    if (message->x_op == JXDR_ENCODE) {
        std::string log = Wire(record->pLog, kActivityLogSize);
        return jxdr_set_param(message, json_pack("{s:i, s:s}", "size", record->logSize,
                                                 "ActivityLogs", log.c_str()));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    int size = 0;
    const char* log = nullptr;
    if (json_unpack(message->x_hd, "{s:{s:i, s:s}}", "param", "size", &size, "ActivityLogs", &log) != 0) {
        EA_TRACE("jxdr_AGENTLOGres Error! \n");
        return -1;
    }
    record->logSize = BoundedLogSize(size);
    // pLog is passed directly, so a record without a log buffer gets one of exactly logSize bytes.
    if (TakeActivityText(message, record->logSize, log, record->pLog) != 0) {
        EA_TRACE("Failed to allocate memory.\n");
        // -2 tells an allocation failure apart from the -1 of a bad reply.
        return -2;
    }
    return 0;
}

int jxdr_JOBRESULTres(JXDR* message, JOB_RESULT*& record) {
    if (!message) return -1;
    if (!record) {
        // The session texts are arrays inside JOB_RESULT, so no buffer is taken.
        record = NewRecord<JOB_RESULT>(message, nullptr, 0);
        return record ? 0 : -1;
    }
    JOB_RESULT& r = *record;
    if (message->x_op == JXDR_ENCODE) {
        // The record comes from a file: its texts need not be terminated.
        std::string session = Wire(r.sessionNo, sizeof r.sessionNo + 1);
        std::string guid = Wire(r.sessionGuid, sizeof r.sessionGuid + 1);
        return jxdr_set_param(
            message,
            json_pack("{s:I, s:i, s:I, s:i, s:i, s:I, s:s, s:s}", "proc_data_r",
                      static_cast<json_int_t>(r.processed_data_read), "throughput_r",
                      static_cast<int>(r.throughput_read), "proc_data_w",
                      static_cast<json_int_t>(r.processed_data_write), "throughput_w",
                      static_cast<int>(r.throughput_write), "rec_count",
                      static_cast<int>(r.recovery_count), "protect_data",
                      static_cast<json_int_t>(r.protected_data), "session", session.c_str(),
                      "sessionGuid", guid.c_str()));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    json_int_t read = 0, written = 0, protectedData = 0;
    int throughputRead = 0, throughputWrite = 0, count = 0;
    const char* session = nullptr;
    const char* guid = nullptr;
    if (json_unpack(message->x_hd, "{s:{s:I, s:i, s:I, s:i, s:i, s:I, s:s, s:s}}", "param",
                    "proc_data_r", &read, "throughput_r", &throughputRead, "proc_data_w", &written,
                    "throughput_w", &throughputWrite, "rec_count", &count, "protect_data",
                    &protectedData, "session", &session, "sessionGuid", &guid) != 0) {
        EA_TRACE("Decoding job result error!\n");
        return -1;
    }
    r.processed_data_read = static_cast<UINT64>(read);
    r.throughput_read = static_cast<UINT32>(throughputRead);
    r.processed_data_write = static_cast<UINT64>(written);
    r.throughput_write = static_cast<UINT32>(throughputWrite);
    r.recovery_count = static_cast<UINT32>(count);
    r.protected_data = static_cast<UINT64>(protectedData);
    // kMaxSessionNo and kMaxSessionGuid leave room for the terminator, so the decoded arrays are
    // always terminated.
    CopyCut(r.sessionNo, session, kMaxSessionNo);
    CopyCut(r.sessionGuid, guid, kMaxSessionGuid);
    return 0;
}

int jxdr_VMDetectres(JXDR* message, VMDetectInfo_t*& record) {
    if (!message) return -1;
    if (!record) {
        record = NewRecord<VMDetectInfo_t>(message, nullptr, 0);
        return record ? 0 : -1;
    }
    if (message->x_op == JXDR_ENCODE) {
        return jxdr_set_param(message, json_pack("{s:i, s:i, s:i, s:i}", "type", record->vpt_type,
                                                 "local", record->is_local, "socks", record->socks,
                                                 "isuek", record->is_oracle_uek));
    }
    if (message->x_op != JXDR_DECODE) return -1;
    // The unpack goes into a zeroed local, and *record is overwritten only once the whole unpack
    // has succeeded.
    VMDetectInfo_t info = {};
    if (json_unpack(message->x_hd, "{s:{s:i, s:i, s:i, s:i}}", "param", "type", &info.vpt_type,
                    "local", &info.is_local, "socks", &info.socks, "isuek", &info.is_oracle_uek) != 0) {
        EA_TRACE("Decoding VMDetect Info error!\n");
        return -1;
    }
    *record = info;
    return 0;
}
