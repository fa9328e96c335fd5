// Sends the debug log of a test program that does not configure its logger
// into a temporary directory of its own instead of beside the executable,
// where the debug-log tests look. Opt in with one line in a source file; it
// serves the tests of that file:
//     const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "fileenv.h"
#include "trovtest.h"

namespace trovtest {

class LogSandbox : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        setenv("ZEL_LOG_BASE_DIR", dir_->path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZEL_LOG_BASE_DIR");
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
};

}  // namespace trovtest
