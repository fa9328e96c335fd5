// The lock of a named shared-memory object (internal to the library).
#pragma once

#include <functional>

#include "volumehd.h"

namespace trov::shm {

// Runs f on the object's mapping while holding its lock; false (f not run)
// when the handle is unusable or the lock cannot be had.
bool WithLock(shmd* sd, const std::function<void(char* data)>& f);

}  // namespace trov::shm
