// The job's result message.
#include "resultmessage.h"

namespace {

constexpr int kNoSpace = 28;             // ENOSPC
constexpr int kAccessDenied = 13;        // EACCES
constexpr int kConnectionLost = 112;     // the destination went away
constexpr int kServerUnreachable = 2037;
constexpr int kDedupHashFull = 2039;

bool IsServerFormat(int format) { return format == 3 || format == 4; }

}  // namespace

std::optional<ResultMessage> ChooseResultMessage(int ret, int format, bool cancelled) {
    using V = ResultMessage::Value;
    switch (ret) {
        case 0:
            return ResultMessage{LOG_TYPE_INFO, 12012, "RUN_BACKUPJOB_RESULT_SUCCESS_TXT", V::TargetHost};
        case kNoSpace:
            return ResultMessage{LOG_TYPE_ERROR, 2017, "BACKUP_NO_SPACE_LEFT", V::None};
        case kConnectionLost:
        case kServerUnreachable:
            if (IsServerFormat(format)) {
                return ResultMessage{LOG_TYPE_ERROR, 2037, "RPS_SERVER_CONNECT_FAILED", V::ServerHost};
            }
            return ResultMessage{LOG_TYPE_ERROR, 2027, "BACKUP_CAN_NOT_ACCESS_DESTINATION_TXT", V::None};
        case kAccessDenied:
            return ResultMessage{LOG_TYPE_ERROR, 2027, "BACKUP_CAN_NOT_ACCESS_DESTINATION_TXT", V::None};
        case kDedupHashFull:
            return ResultMessage{LOG_TYPE_ERROR, 2039, "KELVO_DEDUP_HASH_FULL", V::None};
        default:
            if (cancelled) return std::nullopt;
            return ResultMessage{LOG_TYPE_ERROR, 2003, "RUN_BACKUPJOB_RESULT_FAIL_TXT", V::TargetHost};
    }
}
