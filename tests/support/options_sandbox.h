// A sandbox whose working folder is also the settings folder of a fresh
// options object, for suites that read settings from "pref.xml".
// Header-only: only the suites that use it link the options.
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "tests/support/sandbox.h"

namespace vxtest {

class OptionsSandboxTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        options_ = std::make_unique<AppOptions>();
        options_->enterFolder(root().c_str(), false);
    }
    // The options go before the folder they were read from.
    void TearDown() override {
        options_.reset();
        SandboxTest::TearDown();
    }
    // "pref.xml" holding the keys, read into the options tree.
    AppOptions* optionsWith(const std::string& keys) {
        write_file(path("pref.xml"), "<AppOptions>\n" + keys + "</AppOptions>\n");
        options_->load();
        return options_.get();
    }

    std::unique_ptr<AppOptions> options_;
};

} // namespace vxtest
