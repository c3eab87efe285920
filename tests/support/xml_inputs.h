// The shared table of damaged XML texts for every reader of XML files (the
// tree's parser, the options file, the UI string table): well-formed seed
// documents, every prefix of each, each with single bytes replaced by the
// characters the reader treats specially, and a few pathological shapes
// (deep nesting, long runs, unterminated constructs). A reader joins the
// table by running every text through itself under the sanitizers.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// Small well-formed documents using every construct the reader knows.
const std::vector<std::string>& xml_seed_documents();

// The damaged texts; each may hold NUL bytes, so use its size.
std::vector<std::string> xml_damaged_inputs();

} // namespace vxtest
