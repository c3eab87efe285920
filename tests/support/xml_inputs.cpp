#include "tests/support/xml_inputs.h"

namespace vxtest {

const std::vector<std::string>& xml_seed_documents() {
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
    static const char kSpecial[] = "<>/\"=&#; !?-'";
    std::vector<std::string> out;
    for (const std::string& seed : xml_seed_documents()) {
        for (size_t n = 0; n <= seed.size(); ++n) out.push_back(seed.substr(0, n));
        for (size_t i = 0; i < seed.size(); ++i) {
            for (size_t k = 0; k < sizeof kSpecial; ++k) {  // the NUL too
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
    out.push_back("<a>&#" + std::string(1000, '9') + ";</a>");
    for (const char* s : {"<", "<!", "<!-", "<!--", "<?", "</", "<a/", "<a x=", "<a x=\"",
                          "<a>&", "<a>&#", "<a>&#1", "<a>&l", "<a>&lt", "-->", "/>", ">"})
        out.push_back(s);
    return out;
}

} // namespace vxtest
