/*
 * Checks that readWholeFile appends a file's complete contents to the caller's string, and that it
 * answers false for a missing file, a folder and a null path.
 */
#include "base/textfile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace {

class TextFileTest : public vxtest::SandboxTest {};

TEST_F(TextFileTest, ReadsEveryByteOrFails) {
    std::string big;
    for (int i = 0; i < 10000; ++i) big += static_cast<char>(i * 7);  // NULs included
    struct {
        const char* name;
        std::string bytes;
    } files[] = {{"empty", ""}, {"short", "a=b\n"}, {"big", big}};
    for (const auto& f : files) {
        vxtest::write_file(path(f.name), f.bytes);
        // The starting text tells appending from replacing: the short file must give "kept a=b"
        // and its newline.
        std::string out = "kept ";
        EXPECT_TRUE(readWholeFile(path(f.name).c_str(), &out)) << f.name;
        EXPECT_EQ("kept " + f.bytes, out) << f.name;
    }
    std::string out;
    EXPECT_FALSE(readWholeFile(path("missing").c_str(), &out));
    EXPECT_FALSE(readWholeFile(root().c_str(), &out));  // a folder opens but cannot be read
    EXPECT_FALSE(readWholeFile(nullptr, &out));
}

}  // namespace
