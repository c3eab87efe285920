/*
 * Builds the texts that XML readers are run over and has two outside parsers judge finished XML
 * files. The damaged list comes from the seeds by cutting and by replacing bytes, followed by
 * fixed extreme shapes that do not depend on them. It is rebuilt on every call, while the seeds
 * are made once and shared.
 */
#include "tests/support/xml_inputs.h"

#include "tests/support/sandbox.h"

namespace vxtest {

const std::vector<std::string>& xml_seed_documents() {
    // Built on the first call and kept until the program ends, so a caller may hold on to the
    // reference.
    static const std::vector<std::string> seeds = {
        "<?xml version=\"1.0\"?>\n"
        "<!-- options -->\n"
        "<AppOptions>\n"
        "  <doorPort>4662</doorPort>\n"
        "  <adminName>x &amp; &lt;y&gt; &#65;</adminName>\n"
        "  <empty />\n"
        "  <node a=\"1\" b = \"&quot;two&quot;\">\n"
        "    <child>t</child>\n"
        "    after\n"
        "  </node>\n"
        "</AppOptions>\n",
        "<ui version=\"6\"><STRINGS><k1 label=\"One &apos;1&apos;\"/>"
        "<k2 label=\"&#9;tab\"/></STRINGS></ui>",
        "<a><b><c><d>deep</d></c></b></a><second/>",
    };
    return seeds;
}

std::vector<std::string> xml_damaged_inputs() {
    // The NUL too; \x01 and \x7f are control characters, \xc3 starts a
    // UTF-8 character it does not finish, \xff is never UTF-8.
    static const char kSpecial[] = "<>/\"=&#; !?-'\t\x01\x7f\xc3\xff";
    std::vector<std::string> out;
    for (const std::string& seed : xml_seed_documents()) {
        // A seed of n bytes gives n + 1 prefixes, from the empty text to the uncut seed, so a
        // reader cannot be expected to refuse every text.
        for (size_t n = 0; n <= seed.size(); ++n) out.push_back(seed.substr(0, n));
        for (size_t i = 0; i < seed.size(); ++i) {
            // sizeof counts the terminating NUL, which makes 19 replacements per position; where
            // the byte already matches, the seed comes out unchanged.
            for (size_t k = 0; k < sizeof kSpecial; ++k) {
                std::string s = seed;
                s[i] = kSpecial[k];
                out.push_back(s);
            }
        }
    }
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<n>";
    out.push_back(deep);
    out.push_back(deep + "text");
    out.push_back(std::string(100000, '<'));
    out.push_back(std::string(100000, '&'));
    out.push_back("<a>" + std::string(100000, '&') + "</a>");
    out.push_back("<a " + std::string(100000, ' ') + "x");
    out.push_back("<a x=\"" + std::string(100000, 'v'));
    // A thousand digits overflow any built-in integer type a reader might collect the character
    // number in.
    out.push_back("<a>&#" + std::string(1000, '9') + ";</a>");
    std::string attributes = "<a";
    // The modulo makes each name occur twice with different values: k7 is "7" first and "5007"
    // later.
    for (int i = 0; i < 10000; ++i) attributes += " k" + std::to_string(i % 5000) + "=\"" + std::to_string(i) + "\"";
    out.push_back(attributes + "/>");
    for (const char* s : {"<", "<>", "< a/>", "<!", "<!-", "<!--", "<?", "</", "<a/", "<a x=", "<a x=\"",
                          "<a>&", "<a>&#", "<a>&#1", "<a>&l", "<a>&lt", "-->", "/>", ">",
                          "<a><1b/><b:c/><-d/><e\tf/><g&amp;/></a>", "<a>&#1;&#0;&#27;&#255;</a>",
                          "<a>\xed\xa0\x80\xef\xbf\xbe\xf4\x90\x80\x80\xc0\xaf</a>"})
        out.push_back(s);
    return out;
}

std::string xml_refusals(const std::vector<std::string>& files) {
    if (files.empty()) return "";
    std::vector<std::string> lint{"xmllint", "--noout", "--huge"};
    lint.insert(lint.end(), files.begin(), files.end());
    ChildResult byLint = run_child(lint);
    std::vector<std::string> check{"--check"};
    check.insert(check.end(), files.begin(), files.end());
    ChildResult byPython = run_python("xml_dump.py", check);
    std::string refused;
    if (byLint.status != 0) refused += "xmllint: " + byLint.err.substr(0, 2000);
    // Output from the script counts as a refusal even when it exits with 0, whereas xmllint is
    // judged by its status alone.
    if (byPython.status != 0 || !byPython.out.empty())
        refused += "ElementTree: " + byPython.out.substr(0, 2000) + byPython.err.substr(0, 2000);
    return refused;
}

} // namespace vxtest
