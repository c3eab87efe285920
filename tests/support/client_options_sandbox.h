// A sandbox for suites that build the client application: the process-wide
// options object starts empty and reads and writes "pref.xml" in the
// sandbox, and is emptied again at the end. Header-only: only suites that
// link the app layer use it.
#pragma once

#include "app/options.h"
#include "tests/support/sandbox.h"

namespace vxtest {

class ClientOptionsSandboxTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        options_ = AppOptions::current();
        ASSERT_NE(nullptr, options_);
        options_->deleteChildren();
        options_->setOptionsPath(path("pref.xml").c_str());
    }
    void TearDown() override {
        if (options_) options_->deleteChildren();
        SandboxTest::TearDown();
    }

    AppOptions* options_ = nullptr;
};

} // namespace vxtest
