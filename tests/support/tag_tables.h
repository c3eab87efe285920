// A fixture whose tests start with the process-wide tag tables built (tag
// ids and tag names, as records and tags read them) and a UI that keeps
// what is printed. Header-only.
#pragma once

#include <gtest/gtest.h>

#include "meta/tag.h"
#include "tests/support/capture_ui.h"

namespace vxtest {

class TagTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        TagIdTable::build();
        MetaTagNameMap::fill();
    }
    CaptureUI ui;
};

}  // namespace vxtest
