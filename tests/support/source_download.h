// A download that keeps the source texts it is given, in order, for the
// suites that check what reaches a download. Header-only: only suites that
// link the transfer layer use it.
#pragma once

#include <string>
#include <vector>

#include "transfer/download.h"

namespace vxtest {

class SourceDownload : public VnlDownload {
public:
    using VnlDownload::VnlDownload;
    void addSourceText(const char* text) override { sources.push_back(text); }
    std::vector<std::string> sources;
};

} // namespace vxtest
