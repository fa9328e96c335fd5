// The emulated driver's answer to each request, on the state directory. Each
// handler returns 0 or the errno of the answer and adds the fields that
// matter to the trace detail.
#pragma once

#include <sys/types.h>

#include <string>

#include "statedir.h"
#include "trovctl_def.h"
#include "wire.h"

namespace trovemu {

int HandleInit(const StateDir& dir, const devno& record, dev_t* bound, std::string* detail);
int HandleCheck(const StateDir& dir, dev_t dev, std::string* detail);
int HandleGetVerifyInfo(const StateDir& dir, dev_t dev, volinfo* answer, std::string* detail);
int HandleTake(const StateDir& dir, dev_t dev, bool freeze, volinfo* record, std::string* detail);
int HandleSetExpBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail);
int HandleGetIncrBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail);
int HandleGetSnapBitmap(const StateDir& dir, dev_t dev, const BufferArg& arg, std::string* detail);
int HandleRelease(const StateDir& dir, dev_t dev, const resultinfo& record, std::string* detail);
int HandleSetCtlParas(const StateDir& dir, const CtlParasArg& record, const char* layout, std::string* detail);

// Forgets everything about a device: detaches its snapshot device, removes
// its copies, its base and its registration (the tool's reset).
int ResetDevice(const StateDir& dir, dev_t dev, std::string* detail);

}  // namespace trovemu
