// The job result of a good job: its record and its summary messages.
#include "jobresult.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "activity.h"
#include "trovbackupvol.h"
#include "zeldirs.h"
#include "zeljobstate.h"
#include "zellog.h"
#include "zeltext.h"

namespace {

constexpr char kJobResultFile[] = "logs/linuxtrovjobres";
constexpr char kServerSessionPrefix[] = "ZIzire";
constexpr size_t kServerSessionPrefixLength = 7;  // "ZIzire/"
// A write throughput below 0.01 MiB per minute is recorded as this.
constexpr UINT32 kLowestWriteThroughput = 11;
constexpr size_t kSizeTextMax = 63;

bool ServerFormat(int format) { return format == ZEL_RPS_F || format == ZEL_DEDUP_F; }

// KiB per minute over the elapsed seconds, truncated (at most what the
// record holds).
UINT32 Throughput(UINT64 kib, int elapsedSeconds) {
    const double perMinute = static_cast<double>(kib) / elapsedSeconds * 60;
    return perMinute >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<UINT32>(perMinute);
}

// 100 x (first - second) / first when second is below first, else 0.
float Saving(UINT64 first, UINT64 second) {
    if (second >= first) return 0;
    return static_cast<float>(100.0 * static_cast<double>(first - second) / static_cast<double>(first));
}

std::string PercentText(float saving, bool grouped) {
    char text[12] = {};
    snprintf(text, sizeof text, grouped ? "%'2.2f" : "%2.2f", static_cast<double>(saving));
    return text;
}

std::string SizeText(UINT64 bytes) {
    const char* text = ConvertBytesToHumanReadable(bytes, &g_contentmap);
    return std::string(text ? text : "").substr(0, kSizeTextMax);
}

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

void Add(JobResultSummary& summary, int code, const char* key,
         std::vector<std::variant<std::string, double>> values) {
    summary.messages.push_back({code, key, std::move(values)});
}

void AddServerMessages(const JobResultFigures& f, const JOB_RESULT& record, JobResultSummary& summary) {
    const JOBSTAT& s = f.statistics;
    Add(summary, 12038, "KELVO_TOTAL_PROCESS_DATA_TXT", {SizeText(f.readBytes), record.throughput_read / 1024.0});
    if (f.format == ZEL_RPS_F) {
        if (f.compressed) {
            Add(summary, 12041, "KELVO_BACKUP_SUMMARY_COMPRESS_TXT",
                {PercentText(Saving(f.readBytes, s.CompressedDataSize), true), SizeText(s.CompressedDataSize)});
        }
        return;
    }
    const float dedup = Saving(f.readBytes, s.UniqueDataSize);
    Add(summary, 12039, "KELVO_DEDUP_BACKUP_SUMMARY_DEDUP_TXT",
        {PercentText(dedup, true), SizeText(s.UniqueDataSize)});
    if (f.compressed) {
        Add(summary, 12040, "KELVO_DEDUP_BACKUP_SUMMARY_COMPRESS_TXT",
            {PercentText(Saving(s.UniqueDataSize, s.CompressedDataSize), true), SizeText(s.CompressedDataSize)});
    }
    // Compression below the unique data saves against what was read; the
    // engine's figures are not trusted to keep the compressed size below
    // the read size (no saving is shown then).
    const bool furtherCompressed = f.compressed && s.CompressedDataSize < s.UniqueDataSize;
    const float total = furtherCompressed ? Saving(f.readBytes, s.CompressedDataSize) : dedup;
    Add(summary, 12043, "KELVO_TOTAL_WRITEN_DATA_TXT",
        {SizeText(f.compressed ? s.CompressedDataSize : s.UniqueDataSize), PercentText(total, true)});
}

}  // namespace

JobResultSummary SummariseJobResult(const JobResultFigures& f) {
    JobResultSummary summary;
    JOB_RESULT& record = summary.record;
    memset(&record, 0, sizeof record);
    const bool server = ServerFormat(f.format);
    const int elapsed = std::max(f.elapsedSeconds, 1);
    const UINT64 written = server ? f.statistics.CompressedDataSize : f.writtenBytes;
    record.processed_data_read = f.readBytes >> 10;
    record.throughput_read = Throughput(record.processed_data_read, elapsed);
    record.processed_data_write = written >> 10;
    record.throughput_write = Throughput(record.processed_data_write, elapsed);
    const bool raised = record.throughput_write / 1024.0 < 0.01;
    if (raised) record.throughput_write = kLowestWriteThroughput;
    record.recovery_count = f.recoveryCount;
    record.protected_data = f.protectedBytes >> 10;
    std::string_view session = f.sessionName;
    if (server && session.find(kServerSessionPrefix) != std::string_view::npos)
        session.remove_prefix(std::min(session.size(), kServerSessionPrefixLength));
    CopyText(record.sessionNo, session);
    CopyText(record.sessionGuid, f.sessionGuid);

    if (server) {
        AddServerMessages(f, record, summary);
    } else {
        Add(summary, 12021, "BACKUP_FINISH_STATISTIC_TXT",
            {SizeText(f.readBytes), SizeText(f.writtenBytes), PercentText(Saving(f.readBytes, f.writtenBytes), false),
             record.throughput_read / 1024.0, raised ? 0.01 : record.throughput_write / 1024.0});
    }
    return summary;
}

void WriteSummaryMessages(const std::vector<JobSummaryMessage>& messages) {
    for (const JobSummaryMessage& message : messages) {
        std::vector<ActivityArg> args;
        for (const auto& value : message.values) {
            if (const std::string* text = std::get_if<std::string>(&value)) args.emplace_back(*text);
            else args.emplace_back(std::get<double>(value));
        }
        WriteActivityMessageV(LOG_TYPE_INFO, message.code, message.key, args);
    }
}

int CreateBackupResult(ZELHandleStruct* handle, ZELTargetMachineDef node, UINT64 readBytes, UINT64 protectedBytes,
                       const char* sessionName, const char* sessionGuid) {
    const RECOVERYPOINT_MONITOR* monitor = pRecoveryPointMonitor;
    if (!monitor) {
        ZEL_LOG(0, "%s: Recovery Monitor is not exist already.\n", __func__);
        return -1;
    }
    JobResultFigures f;
    f.elapsedSeconds = static_cast<int32_t>(static_cast<UINT32>(monitor->ullProcessDataElapsedTime));
    if (f.elapsedSeconds <= 0) {
        ZEL_LOG(0, "%s: elapsed time exception: %d.\n", __func__, f.elapsedSeconds);
        f.elapsedSeconds = 1;
    }
    ZELGetRecoveryPointCount(handle, node, &f.recoveryCount);

    const ZELOptions* options = handle ? handle->pOptions : nullptr;
    // Only a plain session's job without compression and crypt options
    // hands the engine no block.
    f.format = options ? options->formatType : ZEL_TROV_F;
    f.compressed = options && options->pCompressOpt && options->pCompressOpt->compressLevel != 0;
    f.readBytes = readBytes;
    f.protectedBytes = protectedBytes;
    f.writtenBytes = monitor->processed_data_w;
    f.sessionName = sessionName ? sessionName : "";
    f.sessionGuid = sessionGuid ? sessionGuid : "";
    if (ServerFormat(f.format)) {
        JOBSTAT& s = f.statistics;
        if (ZELGetJobStatistics(handle, &s) != 0) {
            ZEL_LOG(0, "%s: Failed to get job statistic information.\n", __func__);
            return -1;
        }
        const UINT64 sessionSize = s.MetaDataSize + (f.format == ZEL_RPS_F ? s.CompressedDataSize : 0);
        ZEL_LOG(5, "%s: meta data size = %lld, compressed size = %lld\n", __func__,
                static_cast<long long>(s.MetaDataSize), static_cast<long long>(s.CompressedDataSize));
        if (ZELAddNodeSessionSize(handle, s.TotalDataSize, sessionSize) != 0) {
            ZEL_LOG(0, "%s: Failed to update node session size information.\n", __func__);
            return -2;
        }
        ZEL_LOG(3, "%s: read size: %lld, total size: %lld, compressed size: %lld.\n", __func__,
                static_cast<long long>(readBytes), static_cast<long long>(s.TotalDataSize),
                static_cast<long long>(s.CompressedDataSize));
    }

    JobResultSummary summary = SummariseJobResult(f);
    WriteSummaryMessages(summary.messages);
    char path[4096] = {};
    path_join(GetTargetWorkDir(), kJobResultFile, path, sizeof path);
    return create_job_result(path, &summary.record);
}
