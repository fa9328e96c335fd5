// A test environment for the tests of one source file only. A test program
// holds the tests of several sources, and an environment registered with
// AddGlobalTestEnvironment would reach all of them; this one is set up
// before the first test of its file starts (CTest runs one test, or a few
// tests of one suite, per process) and torn down when the program ends. One
// line at namespace scope in the source file:
//     const bool kLogSandbox = trovtest::AddFileEnvironment(__FILE__, new trovtest::LogSandbox);
#pragma once

#include <gtest/gtest.h>

namespace trovtest {

// Takes ownership of env. Returns true (for the registering constant).
bool AddFileEnvironment(const char* file, ::testing::Environment* env);

}  // namespace trovtest
