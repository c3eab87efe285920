// The shared table of damaged XML texts for every reader of XML files (the
// tree's parser, the options file, the UI string table): well-formed seed
// documents, every prefix of each, each with single bytes replaced by the
// characters the reader or the writer treats specially (control
// characters and bytes that are not UTF-8 among them), and a few
// pathological shapes (deep nesting, long runs, many attributes,
// unterminated constructs). A reader joins the table by running every text
// through itself under the sanitizers.
//
// Beside it, the independent check of what a writer made: xmllint and
// Python's ElementTree, each run once over a whole set of files.
#pragma once

#include <string>
#include <vector>

namespace vxtest {

// Small well-formed documents using every construct the reader knows.
const std::vector<std::string>& xml_seed_documents();

// The damaged texts; each may hold NUL bytes, so use its size.
std::vector<std::string> xml_damaged_inputs();

// What xmllint and ElementTree refuse among the files, one line each ("" when
// both accept every one of them).
std::string xml_refusals(const std::vector<std::string>& files);

} // namespace vxtest
