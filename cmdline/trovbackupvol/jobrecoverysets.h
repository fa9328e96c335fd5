// The job's recovery sets: whether this backup is the node's first, whether
// it starts a new recovery set (first backup, the newest set named in this
// recovery point's name, or the first backup of the day when the job asks
// for daily sets), and the removal of expired recovery sets with its
// messages. Formats 3 and 4 keep their sets on the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jobcontext.h"

// Sets ctx.first_backup and ctx.recovery_set_start. true: go on; false with
// ctx.ret.
bool DecideRecoverySetStart(JobContext& ctx);
// Removes expired recovery sets (only logged when that fails).
void RemoveExpiredRecoverySets(JobContext& ctx);

// When the engine asks for the recovery-set list to be checked: 1 when the
// list is empty (no set is recorded, so this backup starts one), 2 when the
// recovery point's name holds the list's last entry, else 0.
int RecoverySetStartFromList(const std::vector<std::string>& sets, std::string_view pointName);
