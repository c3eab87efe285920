#include "base/xml.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/texthelpers.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/printf.h"

namespace {

// White space as the C library classifies it (and as zu_str::trim cuts it).
bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// White space between the parts of an attribute.
bool isAttrSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

zu_str sliceOf(const char* p, size_t n) { return zu_str(std::string(p, n).c_str()); }

} // namespace

// ---- construction and structure ----

XMLNode::XMLNode(const char* name, XMLNode* parent) : name_(name), parent_(parent) {
    if (parent_) parent_->children_.append(this);
}

XMLNode::XMLNode(const char* name, const char* text) : text_(text), name_(name) {}

XMLNode::XMLNode(const XMLNode& other) : text_(other.text_), name_(other.name_) {
    appendCopiesOf(other);
}

XMLNode::~XMLNode() {
    if (parent_) parent_->children_.remove(this);
    deleteChildren();
    deleteAttributes();
}

void XMLNode::deleteDetached(LL* nodes) {
    // Each node's children join the work list before the node goes, so no
    // destructor ever finds children of its own to delete.
    std::vector<XMLNode*> work;
    LLIterator it(nodes);
    while (XMLNode* n = static_cast<XMLNode*>(it.next())) work.push_back(n);
    nodes->clear();
    while (!work.empty()) {
        XMLNode* n = work.back();
        work.pop_back();
        LLIterator c(&n->children_);
        while (XMLNode* child = static_cast<XMLNode*>(c.next())) {
            child->parent_ = nullptr;
            work.push_back(child);
        }
        n->children_.clear();
        n->parent_ = nullptr;
        delete n;
    }
}

void XMLNode::deleteChildren() {
    LLIterator it(&children_);
    while (XMLNode* child = static_cast<XMLNode*>(it.next())) child->parent_ = nullptr;
    deleteDetached(&children_);
}

void XMLNode::deleteAttributes() {
    LLIterator it(&attributes_);
    while (XMLAttr* a = static_cast<XMLAttr*>(it.next())) delete a;
    attributes_.clear();
}

void XMLNode::appendCopiesOf(const XMLNode& from) {
    // Pairs of (original, copy) whose attributes and children are still to
    // be copied; the tree is walked without recursion.
    std::vector<std::pair<const XMLNode*, XMLNode*>> work{{&from, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        LLIterator a(const_cast<LL*>(&src->attributes_));
        while (XMLAttr* attr = static_cast<XMLAttr*>(a.next()))
            dst->attributes_.append(new XMLAttr(attr->name.c_str(), attr->value.c_str()));
        LLIterator c(const_cast<LL*>(&src->children_));
        while (const XMLNode* child = static_cast<XMLNode*>(c.next())) {
            XMLNode* copy = new XMLNode(child->name_.c_str(), dst);
            copy->text_ = child->text_;
            work.emplace_back(child, copy);
        }
    }
}

void XMLNode::copyFrom(const XMLNode& o) {
    if (&o == this) return;
    deleteChildren();
    deleteAttributes();
    name_ = o.name_;
    text_ = o.text_;
    appendCopiesOf(o);
}

void XMLNode::mergeFrom(const XMLNode& o) {
    if (&o == this) return;
    LLIterator a(const_cast<LL*>(&o.attributes_));
    while (XMLAttr* attr = static_cast<XMLAttr*>(a.next()))
        setAttribute(attr->name.c_str(), attr->value.c_str());
    LLIterator c(const_cast<LL*>(&o.children_));
    while (const XMLNode* child = static_cast<XMLNode*>(c.next())) {
        XMLNode* copy = new XMLNode(child->name_.c_str(), this);
        copy->text_ = child->text_;
        copy->appendCopiesOf(*child);
    }
}

void XMLNode::takeContents(XMLNode* o) {
    if (!o || o == this) return;
    deleteChildren();
    deleteAttributes();
    name_ = o->name_;
    text_ = o->text_;
    o->name_ = "";
    o->text_ = "";
    attributes_.appendAll(&o->attributes_);
    o->attributes_.clear();
    LLIterator c(&o->children_);
    while (XMLNode* child = static_cast<XMLNode*>(c.next())) {
        child->parent_ = this;
        children_.append(child);
    }
    o->children_.clear();
}

void XMLNode::clear() {
    deleteChildren();
    deleteAttributes();
    text_ = "";
}

int XMLNode::depth() const {
    int n = 0;
    for (const XMLNode* p = parent_; p; p = p->parent_) ++n;
    return n;
}

// ---- lookup ----

XMLNode* XMLNode::findChild(const char* name) const {
    if (!name) return nullptr;
    LLIterator it(const_cast<LL*>(&children_));
    while (XMLNode* child = static_cast<XMLNode*>(it.next()))
        if (zu_stricmp(child->name_.c_str(), name) == 0) return child;
    return nullptr;
}

XMLAttr* XMLNode::findAttribute(const char* name) const {
    if (!name) return nullptr;
    LLIterator it(const_cast<LL*>(&attributes_));
    while (XMLAttr* a = static_cast<XMLAttr*>(it.next()))
        if (zu_stricmp(a->name.c_str(), name) == 0) return a;
    return nullptr;
}

bool XMLNode::getAttribute(const char* name, zu_str* out) const {
    XMLAttr* a = findAttribute(name);
    if (!a) return false;
    if (out) *out = a->value;
    return true;
}

void XMLNode::setAttribute(const char* name, const char* value) {
    if (!name) return;
    if (XMLAttr* a = findAttribute(name))
        a->value = value;
    else
        attributes_.append(new XMLAttr(name, value));
}

XMLNode* XMLNode::childAt(int index) const { return static_cast<XMLNode*>(children_.get(index)); }

XMLNode* XMLNode::findChildByAttribute(const char* element, const char* attribute,
                                       const char* value) const {
    bool anyName = !element || !*element;
    LLIterator it(const_cast<LL*>(&children_));
    while (XMLNode* child = static_cast<XMLNode*>(it.next())) {
        if (!anyName && zu_stricmp(child->name_.c_str(), element) != 0) continue;
        XMLAttr* a = child->findAttribute(attribute);
        if (a && zu_stricmp(a->value.c_str(), value) == 0) return child;
    }
    return nullptr;
}

void XMLNode::collectChildren(const char* name, LL* out) const {
    if (!out) return;
    LLIterator it(const_cast<LL*>(&children_));
    while (XMLNode* child = static_cast<XMLNode*>(it.next()))
        if (zu_strcmp(child->name_.c_str(), name) == 0) out->append(child);
}

XMLNode* XMLNode::walkPath(int count, ...) {
    va_list args;
    va_start(args, count);
    XMLNode* node = this;
    for (int i = 0; i < count && node; ++i) {
        const char* name = va_arg(args, const char*);
        if (name) node = node->findChild(name);
    }
    va_end(args);
    return node;
}

XMLNode* XMLNode::makePath(XMLNode* node, int count, ...) {
    if (!node) node = new XMLNode("root", nullptr);
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        const char* name = va_arg(args, const char*);
        if (!name) continue;
        XMLNode* child = node->findChild(name);
        node = child ? child : new XMLNode(name, node);
    }
    va_end(args);
    return node;
}

// ---- typed values ----

XMLNode* XMLNode::valueChild(const char* name) {
    XMLNode* child = findChild(name);
    return child ? child : new XMLNode(name, this);
}

bool XMLNode::getInt(const char* name, int* out) const {
    XMLNode* child = findChild(name);
    int v = 0;
    if (!child || sscanf(child->text_.c_str(), "%d", &v) != 1) return false;
    if (out) *out = v;
    return true;
}

void XMLNode::setInt(const char* name, int v) {
    if (!name) return;
    valueChild(name)->text_.format("%d", v);
}

bool XMLNode::getFloat(const char* name, float* out) const {
    XMLNode* child = findChild(name);
    float v = 0;
    if (!child || sscanf(child->text_.c_str(), "%f", &v) != 1) return false;
    if (out) *out = v;
    return true;
}

void XMLNode::setFloat(const char* name, float v) {
    if (!name) return;
    valueChild(name)->text_.format("%.20f", static_cast<double>(v));
}

const char* XMLNode::getText(const char* name) const {
    XMLNode* child = findChild(name);
    return child ? child->text_.c_str() : nullptr;
}

void XMLNode::setText(const char* name, const char* text) {
    if (!name) return;
    valueChild(name)->text_ = text ? text : "";
}

bool XMLNode::getHex64(const char* name, uint64_t* out) const {
    XMLNode* child = findChild(name);
    unsigned long long v = 0;
    if (!child || sscanf(child->text_.c_str(), "%llx", &v) != 1) return false;
    if (out) *out = v;
    return true;
}

void XMLNode::setHex64(const char* name, uint64_t v) {
    if (!name) return;
    valueChild(name)->text_.format("%llx", static_cast<unsigned long long>(v));
}

bool XMLNode::getNode(const char* name, XMLNode* out) const {
    XMLNode* first = nullptr;
    if (!getNodeRef(name, &first)) return false;
    if (out) out->copyFrom(*first);
    return true;
}

bool XMLNode::getNodeRef(const char* name, XMLNode** out) const {
    XMLNode* child = findChild(name);
    XMLNode* first = child ? child->childAt(0) : nullptr;
    if (out) *out = first;
    return first != nullptr;
}

void XMLNode::setNode(const char* name, const XMLNode& n) {
    if (!name) return;
    XMLNode* holder = valueChild(name);
    XMLNode* copy = new XMLNode(n.name_.c_str(), holder);
    copy->text_ = n.text_;
    copy->appendCopiesOf(n);
}

// ---- hex text of a stream ----

void XMLNode::readHex(zu_file* f) {
    if (!f) return;
    unsigned pos = f->tell();
    unsigned size = f->size();
    std::vector<uint8_t> bytes;
    if (size > pos) {
        bytes.reserve(size - pos);
        for (unsigned i = pos; i < size; ++i) bytes.push_back(f->read_8());
    }
    bytesToHex(bytes.data(), static_cast<unsigned>(bytes.size()), &text_);
}

void XMLNode::writeHex(zu_file* f) const {
    if (!f) return;
    const char* p = text_.c_str();
    std::vector<uint8_t> bytes;
    for (; isUpperHexDigit(p[0]) && isUpperHexDigit(p[1]); p += 2)
        bytes.push_back(static_cast<uint8_t>(hexValue(p[0]) * 16 + hexValue(p[1])));
    if (!bytes.empty()) f->write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// ---- escaping ----

void XMLNode::xmlEscape(const char* text, zu_str* out) {
    if (!text || !out) return;
    size_t n = strlen(text);
    size_t first = 0;
    while (first < n && isWhite(text[first])) ++first;
    size_t end = n;
    while (end > first && isWhite(text[end - 1])) --end;
    std::string s;
    s.reserve(n + 16);
    auto reference = [&s](char c) {
        s += "&#";
        s += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
        s += ';';
    };
    for (size_t i = 0; i < first; ++i) reference(text[i]);
    for (size_t i = first; i < end; ++i) {
        switch (text[i]) {
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&apos;"; break;
        case '&': s += "&amp;"; break;
        default: s += text[i];
        }
    }
    for (size_t i = end; i < n; ++i) reference(text[i]);
    out->assign_cstr(s.c_str());
}

void XMLNode::xmlUnescape(const char* text, zu_str* out) {
    if (!text || !out) return;
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string s;
    for (const char* p = text; *p;) {
        if (*p != '&') {
            s += *p++;
            continue;
        }
        bool done = false;
        for (const auto& e : kEntities) {
            size_t n = strlen(e.entity);
            if (strncmp(p, e.entity, n) == 0) {
                s += e.c;
                p += n;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (p[1] == '#' && p[2] >= '0' && p[2] <= '9') {
            const char* q = p + 2;
            unsigned byte = 0;  // the number modulo 256
            while (*q >= '0' && *q <= '9') byte = (byte * 10 + static_cast<unsigned>(*q++ - '0')) & 0xFF;
            if (*q == ';') {
                s += static_cast<char>(byte);
                p = q + 1;
                continue;
            }
        }
        throw zu_str("Invalid &entity; while parsing XML");
    }
    // A reference to byte 0 ends the text, as it would any C text.
    out->assign_cstr(s.c_str());
}

// ---- writer ----

void XMLNode::write(zu_file* f, const zu_str& indent) const {
    if (!f) return;
    // One frame per open element: its children still to be written.
    struct Frame {
        const XMLNode* node;
        LLIterator next;
        std::string indent;
    };
    zu_str escaped;
    std::vector<Frame> open;
    // Writes the start of an element; answers whether it stays open.
    auto start = [&](const XMLNode* n, const std::string& in) {
        zu_fprintf(f, "%s<%s", in.c_str(), n->name_.c_str());
        LLIterator a(const_cast<LL*>(&n->attributes_));
        while (XMLAttr* attr = static_cast<XMLAttr*>(a.next())) {
            xmlEscape(attr->value.c_str(), &escaped);
            zu_fprintf(f, " %s=\"%s\"", attr->name.c_str(), escaped.c_str());
        }
        if (n->children_.count() > 0) {
            zu_fprintf(f, ">\n");
            return true;
        }
        if (!n->text_.is_empty()) {
            xmlEscape(n->text_.c_str(), &escaped);
            zu_fprintf(f, ">%s</%s>\n", escaped.c_str(), n->name_.c_str());
        } else {
            zu_fprintf(f, " />\n");
        }
        return false;
    };
    if (start(this, indent.c_str()))
        open.push_back({this, LLIterator(const_cast<LL*>(&children_)), indent.c_str()});
    while (!open.empty()) {
        Frame& top = open.back();
        if (XMLNode* child = static_cast<XMLNode*>(top.next.next())) {
            std::string in = top.indent + "  ";
            if (start(child, in)) open.push_back({child, LLIterator(&child->children_), in});
            continue;
        }
        if (!top.node->text_.is_empty()) {
            xmlEscape(top.node->text_.c_str(), &escaped);
            zu_fprintf(f, "%s  %s\n", top.indent.c_str(), escaped.c_str());
        }
        zu_fprintf(f, "%s</%s>\n", top.indent.c_str(), top.node->name_.c_str());
        open.pop_back();
    }
}

namespace {

// The writer's target for toText: appends to a string that grows by
// doubling (a RAM file grows by fixed steps, which makes long texts slow).
class TextSink : public zu_file {
public:
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        text.append(static_cast<const char*>(buf), n);
        return static_cast<int>(n);
    }
    unsigned seek(unsigned) override { return tell(); }
    unsigned size() override { return tell(); }
    unsigned tell() override { return static_cast<unsigned>(text.size()); }

    std::string text;
};

} // namespace

void XMLNode::toText(zu_str* out, const zu_str& indent) const {
    if (!out) return;
    TextSink sink;
    write(&sink, indent);
    out->assign_cstr(sink.text.c_str());
}

// ---- reader ----

// One run of the parser over one text. It owns every element it created
// until parseText hands the root's contents on; the destructor deletes the
// root and every other top-level element with everything under them.
class XMLParser {
public:
    XMLParser(const char* text, size_t length) : text_(text), length_(length) {}
    virtual ~XMLParser() {
        LLIterator it(&topLevel_);
        while (XMLNode* n = static_cast<XMLNode*>(it.next())) delete n;
    }
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Parses the whole text; answers the first element created, or null.
    XMLNode* run();

private:
    bool startsWith(const char* s) const;
    // The first offset from "from" at which s starts, or the text length.
    size_t find(size_t from, const char* s) const;
    void tag();
    void textRun();
    void nameAndAttributes(XMLNode* node, size_t begin, size_t end);
    [[noreturn]] void malformed(const char* message, size_t from) const;

    const char* text_;
    size_t length_;
    size_t cursor_ = 0;
    zu_str run_;  // the text run being read
    XMLNode* current_ = nullptr;
    LL topLevel_;  // parentless elements, the root first
};

bool XMLParser::startsWith(const char* s) const {
    size_t n = strlen(s);
    return length_ - cursor_ >= n && memcmp(text_ + cursor_, s, n) == 0;
}

size_t XMLParser::find(size_t from, const char* s) const {
    size_t n = strlen(s);
    for (size_t i = from; i + n <= length_; ++i)
        if (memcmp(text_ + i, s, n) == 0) return i;
    return length_;
}

XMLNode* XMLParser::run() {
    for (;;) {
        while (cursor_ < length_ && isAttrSpace(text_[cursor_])) ++cursor_;
        if (cursor_ >= length_) break;
        if (text_[cursor_] != '<') {
            textRun();
            continue;
        }
        if (startsWith("<!--")) {
            size_t end = find(cursor_ + 4, "-->");
            cursor_ = end < length_ ? end + 3 : length_;
        } else if (startsWith("<!")) {
            break;  // a document type declaration or CDATA: the end
        } else if (startsWith("<?")) {
            size_t end = find(cursor_ + 2, ">");
            cursor_ = end < length_ ? end + 1 : length_;
        } else {
            tag();
        }
    }
    return static_cast<XMLNode*>(topLevel_.get(0));
}

void XMLParser::tag() {
    size_t begin = cursor_ + 1;
    size_t close = find(begin, ">");
    bool selfClosing = close > begin && text_[close - 1] == '/';
    bool endTag = begin < close && text_[begin] == '/';
    cursor_ = close < length_ ? close + 1 : length_;
    if (!endTag) {
        XMLNode* node = new XMLNode("", current_);
        if (!current_) topLevel_.append(node);
        current_ = node;
        nameAndAttributes(node, begin, selfClosing ? close - 1 : close);
    }
    // The name in an end tag is not looked at.
    if ((selfClosing || endTag) && current_) current_ = current_->parent();
}

void XMLParser::textRun() {
    size_t begin = cursor_;
    cursor_ = find(begin, "<");
    if (!current_) return;  // text outside every element is dropped
    run_ = sliceOf(text_ + begin, cursor_ - begin);
    run_.trim();
    zu_str text;
    XMLNode::xmlUnescape(run_.c_str(), &text);
    current_->setOwnText(text.c_str());
}

void XMLParser::malformed(const char* message, size_t from) const {
    size_t n = length_ - from < 200 ? length_ - from : 200;
    zu_str m(message);
    m.append(sliceOf(text_ + from, n).c_str());
    throw m;
}

void XMLParser::nameAndAttributes(XMLNode* node, size_t begin, size_t end) {
    static const char kMalformed[] = "Malformed XML Attribute. Was analysing: ";
    static const char kNoQuote[] =
        "Malformed XML Attribute - string literal expected, but no beginning quote (\") "
        "found. Was analysing: ";
    const char* t = text_;
    size_t p = begin;
    while (p < end && t[p] != ' ') ++p;  // only the blank ends the name
    node->setName(sliceOf(t + begin, p - begin).c_str());
    while (p < end && t[p] == ' ') ++p;
    const size_t attributes = p;
    zu_str value;
    while (p < end) {
        size_t nameBegin = p;
        while (p < end && t[p] != ' ' && t[p] != '=') ++p;
        zu_str name = sliceOf(t + nameBegin, p - nameBegin);
        while (p < end && isAttrSpace(t[p])) ++p;
        if (p >= end || t[p] != '=') malformed(kMalformed, attributes);
        ++p;
        while (p < end && t[p] != '"') ++p;
        if (p >= end) malformed(kNoQuote, attributes);
        size_t valueBegin = ++p;
        while (p < end && t[p] != '"') ++p;
        if (p >= end) malformed(kNoQuote, attributes);
        XMLNode::xmlUnescape(sliceOf(t + valueBegin, p - valueBegin).c_str(), &value);
        node->setAttribute(name.c_str(), value.c_str());
        ++p;
        while (p < end && t[p] == ' ') ++p;
    }
}

XMLNode* XMLNode::parseText(const char* text, int length) {
    if (!text) return nullptr;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    XMLParser parser(text, n);
    XMLNode* root = parser.run();
    if (!root) return nullptr;
    takeContents(root);
    return this;
}

XMLNode* XMLNode::readFile(zu_file* f) {
    if (!f) return nullptr;
    std::vector<char> text;
    try {
        unsigned pos = f->tell();
        unsigned size = f->size();
        if (size <= pos) return nullptr;
        text.resize(static_cast<size_t>(size - pos) + 1, 0);
        f->readAll(text.data(), size - pos);
    } catch (zu_err&) {
        return nullptr;
    }
    return parseText(text.data(), -1);
}

// ---- child iterator ----

XMLChildIterator::XMLChildIterator(XMLNode* node, const char* filter) : filter_(filter) {
    if (node) it_.begin(node->children());
}

bool XMLChildIterator::matches(const XMLNode* node) const {
    return filter_.is_empty() || zu_stricmp(node->name().c_str(), filter_.c_str()) == 0;
}

bool XMLChildIterator::hasNext() const {
    LLIterator ahead = it_;
    while (XMLNode* n = static_cast<XMLNode*>(ahead.next()))
        if (matches(n)) return true;
    return false;
}

XMLNode* XMLChildIterator::next() {
    while (XMLNode* n = static_cast<XMLNode*>(it_.next()))
        if (matches(n)) return n;
    return nullptr;
}
