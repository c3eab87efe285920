/*
 * Turns values into bytes by running pack.py, which prints hex that unhex() decodes. A failed run
 * fails the test but still returns a result.
 */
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

std::vector<std::string> py_pack_many(const std::vector<std::vector<std::string>>& packs) {
    if (packs.empty()) return {};
    std::vector<std::string> args;
    for (const auto& p : packs) {
        if (!args.empty()) args.push_back("--");
        args.insert(args.end(), p.begin(), p.end());
    }
    // One pack alone would print without the line form.
    if (packs.size() == 1) args.insert(args.end(), {"--", "<"});
    ChildResult r = run_python("pack.py", args);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> out;
    size_t at = 0;
    // at may equal the size, so an empty last line still counts as an empty pack.
    while (out.size() < packs.size() && at <= r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        out.push_back(unhex(r.out.substr(at, end - at)));
        at = end + 1;
    }
    EXPECT_EQ(packs.size(), out.size());
    out.resize(packs.size());
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a negative char would index before digits. 0x0e gives "0e".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    // Takes whole pairs only, so the newline ending "0e02\n" is dropped. A pair like "zz" makes
    // std::stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace vxtest
