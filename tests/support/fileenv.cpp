/*
 * Binds a GoogleTest Environment to one source file. AddFileEnvironment appends a listener that
 * calls the environment's SetUp when the first suite with a runnable test from that file starts,
 * before its SetUpTestSuite. TearDown runs at program end only if SetUp ran.
 */
#include "fileenv.h"

#include <memory>
#include <string>

namespace trovtest {

namespace {

class FileEnvironment : public ::testing::EmptyTestEventListener {
public:
    FileEnvironment(const char* file, ::testing::Environment* env) : file_(file), env_(env) {}

    // Before the suite's SetUpTestSuite, which may need the environment.
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        for (int i = 0; i < suite.total_test_count(); ++i) {
            const ::testing::TestInfo* test = suite.GetTestInfo(i);
            // Compares against TestInfo::file(), the path recorded where the test is defined, so
            // the caller must pass the same spelling.
            if (test->should_run() && file_ == test->file()) {
                SetUp();
                return;
            }
        }
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (set_up_) env_->TearDown();
        set_up_ = false;
    }

private:
    void SetUp() {
        // Keeps a second matching suite from calling SetUp again.
        if (set_up_) return;
        set_up_ = true;
        env_->SetUp();
    }

    std::string file_;
    std::unique_ptr<::testing::Environment> env_;
    bool set_up_ = false;
};

}  // namespace

bool AddFileEnvironment(const char* file, ::testing::Environment* env) {
    // The listeners own what they are given.
    ::testing::UnitTest::GetInstance()->listeners().Append(new FileEnvironment(file, env));
    // Returns a value so a call can initialise a namespace-scope variable.
    return true;
}

}  // namespace trovtest
