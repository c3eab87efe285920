#include "tests/support/bytes.h"

#include "tests/support/sandbox.h"

namespace vxtest {

std::string py_pack(const std::string& format, const std::vector<std::string>& values) {
    std::vector<std::string> args{format};
    args.insert(args.end(), values.begin(), values.end());
    ChildResult r = run_python("pack.py", args);
    EXPECT_EQ(0, r.status) << r.err;
    return unhex(r.out);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace vxtest
