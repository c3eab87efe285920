/*
 * Holds a tree of XML elements and reads, writes, copies and searches it. A node owns its
 * attributes and children, and a child points back to its parent; both ends must change together.
 * parseText() lets an XMLParser build a separate tree and takes over the contents of its first
 * element once the text has been accepted, while write() and toText() send a tree through an
 * XMLWriter. xmlEscape() and xmlUnescape() are the two halves of that round trip. Trees are
 * copied, written and deleted with explicit stacks, so that deep nesting does not use up the call
 * stack.
 */
#include "base/xml.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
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

// Upper case only, as bytesToHex() writes it. hexValue() would take lower case too, but writeHex()
// stops there.
bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The control characters XML 1.0 cannot carry, neither raw nor as a
// character reference.
bool isForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at p (n bytes left, p[0] at
// or above 0x80) that XML 1.0 may carry; 0 for anything else (a stray or
// cut sequence, an overlong form, a surrogate, U+FFFE, U+FFFF, or beyond
// U+10FFFF).
size_t xmlCharLength(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    // The narrower ranges below each shut out one kind of bad character: E0 9F would begin an
    // overlong form, ED A0 a surrogate, F4 90 something beyond U+10FFFF. E2 82 AC passes all tests
    // and gives 3.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    // C0 and C1 are not accepted, as they could begin nothing but overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is compared first, so that no byte beyond the n given is read.
    if (n < len || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < len; ++i)
        if (!isContinuation(p[i])) return 0;
    if (len == 3 && c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;
    return len;
}

// ASCII letters folded, as zu_stricmp compares.
std::string foldedName(const char* name) {
    // Names that findAttribute() takes as equal must give the same key here, or the parser would
    // append a repeated attribute instead of replacing its value.
    std::string s(name);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The conversions report a range error only through errno: it is cleared
// for them and given back its value afterwards.
struct ErrnoKept {
    // A conversion that succeeds leaves errno as it was, so an ERANGE from some earlier call would
    // pass for a failure of this one.
    ErrnoKept() : saved(errno) { errno = 0; }
    ~ErrnoKept() { errno = saved; }
    int saved;
};

// The slice has no terminator of its own, hence the detour through std::string. The result ends at
// the first 0 byte in the slice.
zu_str sliceOf(const char* p, size_t n) { return zu_str(std::string(p, n).c_str()); }

} // namespace

// ---- construction and structure ----

XMLNode::XMLNode(const char* name, XMLNode* parent) : name_(name), parent_(parent) {
    // From here on the parent owns the node and will delete it, so a node with a parent has to
    // come from new.
    if (parent_) parent_->children_.append(this);
}

XMLNode::XMLNode(const char* name, const char* text) : text_(text), name_(name) {}

// A deep copy without a parent, wherever other stands in its tree.
XMLNode::XMLNode(const XMLNode& other) : text_(other.text_), name_(other.name_) {
    appendCopiesOf(other);
}

// The node leaves its parent's list first, so a child can be deleted directly without leaving a
// dangling pointer there. The bulk deletions clear parent_ beforehand and so skip this removal.
XMLNode::~XMLNode() {
    if (parent_) parent_->children_.remove(this);
    deleteChildren();
    deleteAttributes();
}

// With one destructor call nested in another for every level, a deeply nested document could
// exhaust the call stack; here depth costs only heap memory.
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
            // Cleared before n is deleted: the child outlives it on the work list, and its
            // destructor would otherwise reach into the list of a node that is gone.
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

// Adds to what this node already has, so copyFrom() empties the node first, while mergeFrom() and
// setNode() call it on fresh nodes. The name and own text of the top node are not copied here;
// each caller sets them.
void XMLNode::appendCopiesOf(const XMLNode& from) {
    // Pairs of (original, copy) whose attributes and children are still to
    // be copied; the tree is walked without recursion.
    std::vector<std::pair<const XMLNode*, XMLNode*>> work{{&from, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        // The iterator wants a list it could change, hence the const_cast; the source is only
        // read.
        LLIterator a(const_cast<LL*>(&src->attributes_));
        while (XMLAttr* attr = static_cast<XMLAttr*>(a.next()))
            dst->attributes_.append(new XMLAttr(attr->name.c_str(), attr->value.c_str()));
        LLIterator c(const_cast<LL*>(&src->children_));
        while (const XMLNode* child = static_cast<XMLNode*>(c.next())) {
            // The constructor appends the copy to dst at once, so siblings keep their order
            // although the work stack takes the last of them first.
            XMLNode* copy = new XMLNode(child->name_.c_str(), dst);
            copy->text_ = child->text_;
            work.emplace_back(child, copy);
        }
    }
}

void XMLNode::copyFrom(const XMLNode& o) {
    // A node copied onto itself would otherwise delete its contents before reading them.
    if (&o == this) return;
    deleteChildren();
    deleteAttributes();
    name_ = o.name_;
    text_ = o.text_;
    appendCopiesOf(o);
}

// Attributes are merged by name, with the value from o winning. Children are not: each one is
// added as a deep copy behind the existing ones, even when a child of that name is already there.
// This node's name and own text stay.
void XMLNode::mergeFrom(const XMLNode& o) {
    // Merging a node into itself would append to the very list of children being walked.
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

// Moves the attributes and children instead of copying them, so pointers to them stay valid. o is
// left empty and unnamed but still belongs to its owner, and this node keeps its own parent.
void XMLNode::takeContents(XMLNode* o) {
    if (!o || o == this) return;
    deleteChildren();
    deleteAttributes();
    name_ = o->name_;
    text_ = o->text_;
    o->name_ = "";
    o->text_ = "";
    attributes_.appendAll(&o->attributes_);
    // For a moment both lists name the same attributes; without this both nodes would delete them.
    o->attributes_.clear();
    LLIterator c(&o->children_);
    while (XMLNode* child = static_cast<XMLNode*>(c.next())) {
        // The child's destructor takes it out of the list of whatever parent_ names, so it has to
        // follow the move.
        child->parent_ = this;
        children_.append(child);
    }
    o->children_.clear();
}

// The name and the place in the parent remain.
void XMLNode::clear() {
    deleteChildren();
    deleteAttributes();
    text_ = "";
}

// Counts the ancestors: 0 for a root, 1 for its children.
int XMLNode::depth() const {
    int n = 0;
    for (const XMLNode* p = parent_; p; p = p->parent_) ++n;
    return n;
}

// ---- lookup ----

XMLNode* XMLNode::findChild(const char* name) const {
    // The first match in list order wins, with case ignored. The typed getters and setters all
    // look up their child this way, so of several children with one name they see only the first.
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
    // A missing attribute leaves out as it was. With a null out the call only tests for presence.
    if (!a) return false;
    if (out) *out = a->value;
    return true;
}

void XMLNode::setAttribute(const char* name, const char* value) {
    // An attribute that is already there keeps its place and the spelling of its name; only the
    // value changes.
    if (!name) return;
    if (XMLAttr* a = findAttribute(name))
        a->value = value;
    else
        attributes_.append(new XMLAttr(name, value));
}

XMLNode* XMLNode::childAt(int index) const { return static_cast<XMLNode*>(children_.get(index)); }

XMLNode* XMLNode::findChildByAttribute(const char* element, const char* attribute,
                                       const char* value) const {
    // Without an element name every child qualifies, and the attribute alone decides. Its value is
    // compared with case ignored.
    bool anyName = !element || !*element;
    LLIterator it(const_cast<LL*>(&children_));
    while (XMLNode* child = static_cast<XMLNode*>(it.next())) {
        if (!anyName && zu_stricmp(child->name_.c_str(), element) != 0) continue;
        XMLAttr* a = child->findAttribute(attribute);
        if (a && zu_stricmp(a->value.c_str(), value) == 0) return child;
    }
    return nullptr;
}

// Compares names with zu_strcmp(), where findChild() uses zu_stricmp(). The list out is not
// emptied first, and it only borrows the nodes: they still belong to this one and may not be
// deleted through it.
void XMLNode::collectChildren(const char* name, LL* out) const {
    if (!out) return;
    LLIterator it(const_cast<LL*>(&children_));
    while (XMLNode* child = static_cast<XMLNode*>(it.next()))
        if (zu_strcmp(child->name_.c_str(), name) == 0) out->append(child);
}

// count must equal the number of names passed, each a const char*, since va_arg() cannot check
// either. walkPath(2, "a", "b") answers the b under the first a; a missing step gives null, a null
// name is skipped, and a count of 0 answers this node.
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
    // The new root belongs to the caller, who gets back the deepest node of the path and finds the
    // root by following the parents up.
    if (!node) node = new XMLNode("root", nullptr);
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        const char* name = va_arg(args, const char*);
        if (!name) continue;
        // Elements that exist are reused, so a second call with the same names adds nothing and
        // answers the same node.
        XMLNode* child = node->findChild(name);
        node = child ? child : new XMLNode(name, node);
    }
    va_end(args);
    return node;
}

// ---- typed values ----

XMLNode* XMLNode::valueChild(const char* name) {
    // A null name finds nothing and would be passed on to a new node, which is why the setters
    // test the name before they call this.
    XMLNode* child = findChild(name);
    return child ? child : new XMLNode(name, this);
}

bool XMLNode::getInt(const char* name, int* out) const {
    XMLNode* child = findChild(name);
    if (!child) return false;
    const char* text = child->text_.c_str();
    char* end = nullptr;
    // Has to be declared before the conversion and live until errno has been tested: the
    // destructor puts the old value back on return.
    ErrnoKept kept;
    long long v = strtoll(text, &end, 10);
    // Text after the number is accepted, so "12 kB" gives 12, but text without a number is not.
    // 2147483648 fits a long long and fails the range test. On failure out keeps its value.
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    if (out) *out = static_cast<int>(v);
    return true;
}

void XMLNode::setInt(const char* name, int v) {
    if (!name) return;
    valueChild(name)->text_.format("%d", v);
}

bool XMLNode::getFloat(const char* name, float* out) const {
    XMLNode* child = findChild(name);
    if (!child) return false;
    const char* text = child->text_.c_str();
    char* end = nullptr;
    ErrnoKept kept;
    float v = strtof(text, &end);
    // Only an overflow counts as a failure: "1e50" gives infinity with ERANGE and is refused,
    // while "1e-50" also sets ERANGE but is taken as the tiny or zero value it gives.
    if (end == text || (errno == ERANGE && std::isinf(v))) return false;
    if (out) *out = v;
    return true;
}

void XMLNode::setFloat(const char* name, float v) {
    if (!name) return;
    // Fixed notation with 20 decimals: 0.25 is stored as 0.25 followed by 18 zeros.
    valueChild(name)->text_.format("%.20f", static_cast<double>(v));
}

const char* XMLNode::getText(const char* name) const {
    XMLNode* child = findChild(name);
    // The pointer leads into the child's own text, so it lasts no longer than that text stays
    // unchanged. Null means that there is no such child, which differs from an empty text.
    return child ? child->text_.c_str() : nullptr;
}

void XMLNode::setText(const char* name, const char* text) {
    if (!name) return;
    // A null text is stored as an empty one; the child is made all the same.
    valueChild(name)->text_ = text ? text : "";
}

bool XMLNode::getHex64(const char* name, uint64_t* out) const {
    XMLNode* child = findChild(name);
    if (!child) return false;
    const char* text = child->text_.c_str();
    char* end = nullptr;
    ErrnoKept kept;
    unsigned long long v = strtoull(text, &end, 16);
    // strtoull() also takes a leading 0x, which setHex64() does not write: 255 is stored as "ff".
    if (end == text || errno == ERANGE) return false;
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
    // out gets a deep copy and keeps its own parent. getNodeRef() hands out the node itself, which
    // stays part of this tree.
    if (out) out->copyFrom(*first);
    return true;
}

bool XMLNode::getNodeRef(const char* name, XMLNode** out) const {
    XMLNode* child = findChild(name);
    // The value is the first child inside the named element. An element that is there but has no
    // children counts as missing, like one that is not there.
    XMLNode* first = child ? child->childAt(0) : nullptr;
    if (out) *out = first;
    return first != nullptr;
}

void XMLNode::setNode(const char* name, const XMLNode& n) {
    if (!name) return;
    // An existing holder keeps the children it has and the copy goes behind them, so getNode()
    // continues to answer the first one.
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
    // Compared before the subtraction, which is unsigned and would wrap for a position beyond the
    // end. With nothing left to read the own text becomes empty.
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
    // Ends at the first pair that is not two upper-case digits: "0AFFx1" writes the two bytes 0A
    // and FF. p[1] is looked at only when p[0] is a digit, so the terminator is never passed.
    for (; isUpperHexDigit(p[0]) && isUpperHexDigit(p[1]); p += 2)
        bytes.push_back(static_cast<uint8_t>(hexValue(p[0]) * 16 + hexValue(p[1])));
    if (!bytes.empty()) f->write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// ---- escaping ----

void XMLNode::xmlEscape(const char* text, zu_str* out) {
    // A null text leaves out untouched, unlike an empty one, which empties it.
    if (!text || !out) return;
    // What XML cannot carry goes first, so that the outer white space is
    // judged on what is written.
    std::string kept;
    for (const char* p = text; *p; ++p)
        if (!isForbiddenControl(static_cast<unsigned char>(*p))) kept += *p;
    const size_t n = kept.size();
    size_t first = 0;
    while (first < n && isWhite(kept[first])) ++first;
    // In a text of white space only, first has already reached n, so end stays there too and the
    // characters are written once, by the first loop.
    size_t end = n;
    while (end > first && isWhite(kept[end - 1])) --end;
    std::string s;
    s.reserve(n + 16);
    // The inner cast matters where char is signed: byte E9 has to give "&#233;", not a huge number
    // made from a negative value.
    auto reference = [&s](char c) {
        s += "&#";
        s += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
        s += ';';
    };
    // The parser trims a text run before it decodes it, so outer white space survives only as a
    // reference: a blank before an a is written "&#32;a".
    for (size_t i = 0; i < first; ++i) reference(kept[i]);
    const auto* bytes = reinterpret_cast<const unsigned char*>(kept.data());
    // The loop header has no step because each branch moves i itself, by one byte or by a whole
    // UTF-8 character.
    for (size_t i = first; i < end;) {
        const char c = kept[i];
        if (bytes[i] >= 0x80) {
            // A whole character as it stands; a stray byte as a reference,
            // which reads back as that byte.
            if (size_t len = xmlCharLength(bytes + i, end - i)) {
                s.append(kept, i, len);
                i += len;
            } else {
                reference(c);
                ++i;
            }
            continue;
        }
        switch (c) {
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&apos;"; break;
        case '&': s += "&amp;"; break;
        default: s += c;
        }
        ++i;
    }
    for (size_t i = end; i < n; ++i) reference(kept[i]);
    out->assign_cstr(s.c_str());
}

// Names are written without escaping, so one holding a blank, a quote or '<' would break the
// markup around it. The rule is narrower than that of XML: ASCII only, and no colon. An empty name
// fails at the test of its first character.
bool XMLNode::isWritableName(const char* name) {
    if (!name) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0])) return false;
    for (const char* p = name + 1; *p; ++p)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '-' && *p != '.') return false;
    return true;
}

// Decodes in a single pass, so a decoded '&' never begins another entity: "&amp;lt;" gives "&lt;".
// The result is built aside, which leaves out unchanged when a bad entity throws.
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
            // "&#233;" runs through 2, 23 and 233 and gives the byte E9. Masking after each digit
            // keeps a number of any length from overflowing.
            unsigned byte = 0;  // the number modulo 256
            while (*q >= '0' && *q <= '9') byte = (byte * 10 + static_cast<unsigned>(*q++ - '0')) & 0xFF;
            if (*q == ';') {
                s += static_cast<char>(byte);
                p = q + 1;
                continue;
            }
        }
        // Also reached for a bare '&', for a reference without its ';' and for a hexadecimal one
        // such as "&#x41;", as only decimal digits are read above.
        throw zu_str("Invalid &entity; while parsing XML");
    }
    // A reference to byte 0 ends the text, as it would any C text.
    out->assign_cstr(s.c_str());
}

// ---- writer ----

namespace {

// One walk of the writer over a tree: a stack of the elements still open
// and one indentation, grown by two blanks on the way down and cut on the
// way up, so that the walk costs no more than the text it writes.
class XMLWriter {
public:
    XMLWriter(zu_file* f, const char* indent) : f_(f), indent_(indent) {}

    // A root with an unwritable name gives false before a byte is written. Below the root such an
    // element is left out with everything under it, and the walk goes on.
    bool write(const XMLNode* root) {
        if (!XMLNode::isWritableName(root->name().c_str())) return false;
        // When start() has already closed the element, the stack stays empty and the loop below is
        // skipped.
        if (start(root)) open_.push_back({root, LLIterator(const_cast<XMLNode*>(root)->children())});
        while (ok_ && !open_.empty()) {
            // Valid only until the stack changes, since a push may move the frames and a pop
            // destroys this one. Nothing may use it after either.
            Frame& top = open_.back();
            if (const XMLNode* child = static_cast<XMLNode*>(top.next.next())) {
                if (!XMLNode::isWritableName(child->name().c_str())) continue;
                // A child that start() closes itself gives the two blanks back at once; one that
                // stays open keeps them until its end tag.
                indent_ += "  ";
                if (start(child))
                    open_.push_back({child, LLIterator(const_cast<XMLNode*>(child)->children())});
                else
                    indent_.resize(indent_.size() - 2);
                continue;
            }
            // Taken out of the frame before the pop, because the end tag still needs the node.
            const XMLNode* node = top.node;
            open_.pop_back();
            // A text of dropped characters only is no text.
            XMLNode::xmlEscape(node->ownText().c_str(), &escaped_);
            // The own text of an element with children follows them on a line of its own. The
            // indentation and line break added here do no harm on reading, as the parser trims the
            // run.
            if (!escaped_.is_empty()) {
                put(indent_);
                put("  ");
                put(escaped_.c_str());
                put("\n");
            }
            put(indent_);
            put("</");
            put(node->name().c_str());
            put(">\n");
            // The root was written with the caller's indentation, so nothing is cut after its end
            // tag.
            if (!open_.empty()) indent_.resize(indent_.size() - 2);
        }
        return ok_;
    }

private:
    struct Frame {
        const XMLNode* node;
        LLIterator next;  // its children still to be written
    };

    void put(const char* p, size_t n) {
        // A write may take only a part, and the rest is offered again. One that takes nothing or
        // fails clears ok_, after which every later put() does nothing and the walk stops. Pieces
        // of at most 2^30 bytes keep the count within an int.
        while (ok_ && n > 0) {
            unsigned piece = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
            int w = f_->write(p, piece);
            if (w <= 0) {
                ok_ = false;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void put(const char* text) { put(text, strlen(text)); }
    void put(const std::string& text) { put(text.data(), text.size()); }
    void putEscaped(const char* text) {
        // escaped_ is one buffer shared by all calls, so its text has to be put out before the
        // next xmlEscape().
        XMLNode::xmlEscape(text, &escaped_);
        put(escaped_.c_str());
    }

    // Looks for a child that will really be written: an element whose children are all left out is
    // then closed by start() and not opened around nothing.
    static bool hasWritableChild(const XMLNode* n) {
        LLIterator c(const_cast<XMLNode*>(n)->children());
        while (const XMLNode* child = static_cast<XMLNode*>(c.next()))
            if (XMLNode::isWritableName(child->name().c_str())) return true;
        return false;
    }

    // The start of an element; answers whether it stays open for children.
    bool start(const XMLNode* n) {
        put(indent_);
        put("<");
        put(n->name().c_str());
        LLIterator a(const_cast<XMLNode*>(n)->attributes());
        while (XMLAttr* attr = static_cast<XMLAttr*>(a.next())) {
            if (!XMLNode::isWritableName(attr->name.c_str())) continue;
            put(" ");
            put(attr->name.c_str());
            put("=\"");
            putEscaped(attr->value.c_str());
            put("\"");
        }
        // The own text is not written here in this case; write() adds it before the end tag.
        if (hasWritableChild(n)) {
            put(">\n");
            return true;
        }
        XMLNode::xmlEscape(n->ownText().c_str(), &escaped_);
        if (!escaped_.is_empty()) {
            put(">");
            put(escaped_.c_str());
            put("</");
            put(n->name().c_str());
            put(">\n");
        } else {
            put(" />\n");
        }
        return false;
    }

    zu_file* f_;
    std::string indent_;
    std::vector<Frame> open_;
    zu_str escaped_;
    bool ok_ = true;
};

// The writer's target for toText: appends to a string that grows by
// doubling (a RAM file grows by fixed steps, which makes long texts slow),
// and refuses every write once the text would pass its limit.
class TextSink : public zu_file {
public:
    explicit TextSink(size_t limit) : limit_(limit) {}
    int read(void*, unsigned) override { return 0; }
    int write(const void* buf, unsigned n) override {
        // text never outgrows limit_, so the subtraction cannot wrap. A piece that does not fit is
        // refused whole, and the -1 makes put() give up.
        if (n > limit_ - text.size()) return -1;
        text.append(static_cast<const char*>(buf), n);
        return static_cast<int>(n);
    }
    // The position is always the end of the text; seeking does not move it.
    unsigned seek(unsigned) override { return tell(); }
    unsigned size() override { return tell(); }
    unsigned tell() override { return static_cast<unsigned>(text.size()); }

    std::string text;

private:
    size_t limit_;
};

} // namespace

bool XMLNode::write(zu_file* f, const zu_str& indent) const {
    if (!f) return false;
    // indent goes before every line written, the root's included.
    XMLWriter writer(f, indent.c_str());
    return writer.write(this);
}

bool XMLNode::toText(zu_str* out, const zu_str& indent, size_t limit) const {
    if (!out) return false;
    // A caller can lower the limit but not raise it above kMaxText.
    TextSink sink(limit < kMaxText ? limit : kMaxText);
    if (!write(&sink, indent)) {
        // The part written before the failure is not handed out.
        out->assign_cstr("");
        return false;
    }
    out->assign_cstr(sink.text.c_str());
    return true;
}

// ---- reader ----

// One run of the parser over one text. It owns every element it created
// until parseText hands the root's contents on; the destructor deletes the
// root and every other top-level element with everything under them.
class XMLParser {
public:
    // Keeps the pointer, not a copy, so the text must outlive the parser. No terminator is needed,
    // as length bounds every search.
    XMLParser(const char* text, size_t length) : text_(text), length_(length) {}
    // Runs too when a malformed tag or entity throws out of run(), and then frees the half-built
    // tree. After a success the root is only the empty node that takeContents() left.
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

    static const char kNoName[];

    const char* text_;
    size_t length_;
    size_t cursor_ = 0;
    zu_str run_;  // the text run being read
    XMLNode* current_ = nullptr;
    LL topLevel_;  // parentless elements, the root first
};

bool XMLParser::startsWith(const char* s) const {
    size_t n = strlen(s);
    // cursor_ never passes length_, so the subtraction cannot wrap.
    return length_ - cursor_ >= n && memcmp(text_ + cursor_, s, n) == 0;
}

size_t XMLParser::find(size_t from, const char* s) const {
    size_t n = strlen(s);
    // The sum is compared because length_ - n would wrap for a text shorter than s.
    for (size_t i = from; i + n <= length_; ++i)
        if (memcmp(text_ + i, s, n) == 0) return i;
    return length_;
}

XMLNode* XMLParser::run() {
    // White space between tags is skipped before it can count as a text run; otherwise the line
    // breaks of an indented document would replace the own text of the open element.
    for (;;) {
        while (cursor_ < length_ && isAttrSpace(text_[cursor_])) ++cursor_;
        if (cursor_ >= length_) break;
        if (text_[cursor_] != '<') {
            textRun();
            continue;
        }
        // Has to come before the test for "<!", which also fits a comment and ends the parsing. A
        // comment that is never closed takes the cursor to the end of the text.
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
    // Further top-level elements are not answered and go with the parser. Elements still open at
    // the end of the text are accepted as they are.
    return static_cast<XMLNode*>(topLevel_.get(0));
}

void XMLParser::tag() {
    size_t begin = cursor_ + 1;
    // The tag ends at the first '>', even inside quotes. Values written by xmlEscape() carry it as
    // "&gt;" and so do not end their tag early.
    size_t close = find(begin, ">");
    bool selfClosing = close > begin && text_[close - 1] == '/';
    bool endTag = begin < close && text_[begin] == '/';
    cursor_ = close < length_ ? close + 1 : length_;
    if (!endTag) {
        const size_t end = selfClosing ? close - 1 : close;
        // Only the blank ends the name; a tag without one is no element.
        if (begin >= end || text_[begin] == ' ') malformed(kNoName, begin);
        // Linked to its parent or to topLevel_ before its attributes are read, so that the
        // destructor finds and deletes it when one of them throws.
        XMLNode* node = new XMLNode("", current_);
        if (!current_) topLevel_.append(node);
        // Becomes the current element even when it closes itself: the one step up at the end then
        // serves "<a/>" and "</a>" alike. An end tag with nothing open is ignored.
        current_ = node;
        nameAndAttributes(node, begin, end);
    }
    // The name in an end tag is not looked at.
    if ((selfClosing || endTag) && current_) current_ = current_->parent();
}

void XMLParser::textRun() {
    size_t begin = cursor_;
    cursor_ = find(begin, "<");
    if (!current_) return;  // text outside every element is dropped
    run_ = sliceOf(text_ + begin, cursor_ - begin);
    // Trimmed before decoding, so that blanks written as "&#32;" survive while the layout around
    // the text goes.
    run_.trim();
    zu_str text;
    XMLNode::xmlUnescape(run_.c_str(), &text);
    // Each run replaces the one before: "<a>x<b/>y</a>" leaves "y" as the own text of a.
    current_->setOwnText(text.c_str());
}

const char XMLParser::kNoName[] = "Malformed XML Element - no name. Was analysing: ";

void XMLParser::malformed(const char* message, size_t from) const {
    // Quotes at most 200 bytes, starting at from, which never lies beyond the end of the text.
    size_t n = length_ - from < 200 ? length_ - from : 200;
    zu_str m(message);
    m.append(sliceOf(text_ + from, n).c_str());
    throw m;
}

// Splits the inside of a start tag, without its brackets and closing slash, into the element name
// and name="value" pairs. The first thing that does not fit throws, and the caller gets no tree at
// all.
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
    // Error messages quote from here, the start of all attributes, not from the one that failed.
    const size_t attributes = p;
    zu_str value;
    // The element's attributes by folded name: a repeated name replaces the
    // earlier value without a walk over those before it.
    std::unordered_map<std::string, XMLAttr*> byName;
    while (p < end) {
        size_t nameBegin = p;
        while (p < end && t[p] != ' ' && t[p] != '=') ++p;
        zu_str name = sliceOf(t + nameBegin, p - nameBegin);
        while (p < end && isAttrSpace(t[p])) ++p;
        // An attribute without a value, as in "<a b>", ends up here.
        if (p >= end || t[p] != '=') malformed(kMalformed, attributes);
        ++p;
        while (p < end && t[p] != '"') ++p;
        if (p >= end) malformed(kNoQuote, attributes);
        // Only a double quote opens a value and the next one closes it, so a double quote inside
        // has to be written "&quot;".
        size_t valueBegin = ++p;
        while (p < end && t[p] != '"') ++p;
        if (p >= end) malformed(kNoQuote, attributes);
        XMLNode::xmlUnescape(sliceOf(t + valueBegin, p - valueBegin).c_str(), &value);
        // The slot is null for a name not seen yet. With b="1" B="2" both meet in the slot "b",
        // which leaves one attribute, spelled b, with the value 2.
        XMLAttr*& slot = byName[foldedName(name.c_str())];
        if (slot) {
            slot->value = value;
        } else {
            slot = new XMLAttr(name.c_str(), value.c_str());
            node->attributes()->append(slot);
        }
        ++p;
        while (p < end && t[p] == ' ') ++p;
    }
}

XMLNode* XMLNode::parseText(const char* text, int length) {
    if (!text) return nullptr;
    // A negative length means a terminated text.
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    XMLParser parser(text, n);
    XMLNode* root = parser.run();
    // Without any element in the text this node stays as it was.
    if (!root) return nullptr;
    // Runs only after the whole parse, so an exception out of run() leaves the old contents in
    // place. This node takes the element's name as well but keeps its own parent.
    takeContents(root);
    return this;
}

XMLNode* XMLNode::readFile(zu_file* f) {
    if (!f) return nullptr;
    std::vector<char> text;
    try {
        unsigned pos = f->tell();
        unsigned size = f->size();
        // Covers the empty rest and also keeps the unsigned subtraction below from wrapping.
        if (size <= pos) return nullptr;
        // One byte more than is read, left at 0, ends the text for the strlen() in parseText(). A
        // 0 byte within the file ends it earlier.
        text.resize(static_cast<size_t>(size - pos) + 1, 0);
        f->readAll(text.data(), size - pos);
    } catch (zu_err&) {
        return nullptr;
    }
    // Outside the try block: a failed read gives null, but the zu_str thrown for malformed XML
    // goes on to the caller.
    return parseText(text.data(), -1);
}

// ---- child iterator ----

XMLChildIterator::XMLChildIterator(XMLNode* node, const char* filter) : filter_(filter) {
    // A null node is allowed; the iterator is then never given a list.
    if (node) it_.begin(node->children());
}

bool XMLChildIterator::matches(const XMLNode* node) const {
    // An empty filter lets every child through; otherwise names are compared with case ignored, as
    // in findChild().
    return filter_.is_empty() || zu_stricmp(node->name().c_str(), filter_.c_str()) == 0;
}

bool XMLChildIterator::hasNext() const {
    // Looks ahead on a copy, so it_ stays where it is and hasNext() can be called repeatedly
    // without losing a child.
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
