// XMLNode: the element tree behind every XML file of the client ("pref.xml"
// above all): a name, one text value, attributes and child elements, with
// typed access to the values of named children. Beside it the reader, a
// small forgiving parser for the XML the client writes itself, and the
// writer, which indents two blanks per level.
//
// The reader knows elements, double-quoted attributes, text with the five
// standard entities and decimal character references, comments and
// processing instructions. It does not match end tags against start tags;
// a document type declaration or CDATA section ends the document. Its
// errors are thrown as a zu_str holding the message, not as zu_err, so the
// callers of parseText and readFile catch every exception. Parsing costs
// time linear in the text (an element's attributes are matched by name
// through a hash table while it is read).
//
// The writer only writes what an XML 1.0 parser accepts: an element or
// attribute whose name is not a plain XML name (ASCII letters, digits,
// '_', '-' and '.', not starting with a digit, '-' or '.') is left out
// with everything under it; control characters other than tab, line feed
// and carriage return are dropped (XML 1.0 has no way to carry them); and
// a byte that is not part of a well-formed UTF-8 character is written as a
// character reference, which this reader reads back as the same byte. Its
// cost is linear in the text it writes: one indentation is kept for the
// whole walk.
//
// A node owns its children and attributes. Names are compared with
// zu_stricmp (ASCII letters folded), except by collectChildren. Building,
// copying, writing and deleting walk the tree without recursion, so a
// deeply nested file cannot exhaust the stack.
// No lock: one thread uses a tree at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/list.h"
#include "zumin/string/zustring.h"

class zu_file;
class Serializable;

class XMLAttr {
public:
    XMLAttr(const char* name, const char* value) : name(name), value(value) {}
    virtual ~XMLAttr() = default;

    zu_str name;
    zu_str value;
};

class XMLNode {
public:
    explicit XMLNode(const char* name = "", XMLNode* parent = nullptr);
    XMLNode(const char* name, std::nullptr_t) : XMLNode(name, static_cast<XMLNode*>(nullptr)) {}
    // A parentless node with a name and a text.
    XMLNode(const char* name, const char* text);
    // A deep copy without a parent.
    XMLNode(const XMLNode& other);
    XMLNode& operator=(const XMLNode&) = delete;
    // Leaves the parent's children first, then deletes everything below.
    virtual ~XMLNode();

    const zu_str& name() const { return name_; }
    const zu_str& ownText() const { return text_; }
    void setName(const char* name) { name_ = name; }
    void setOwnText(const char* text) { text_ = text; }
    XMLNode* parent() const { return parent_; }
    // Document order; the node owns the items (XMLNode* and XMLAttr*).
    LL* children() { return &children_; }
    LL* attributes() { return &attributes_; }
    int childCount() const { return children_.count(); }

    // Structure.
    // o's name and text and deep copies of its attributes and children
    // replace this node's.
    void copyFrom(const XMLNode& o);
    // o's attributes (same name: o's value) and deep copies of its children
    // added after the existing ones.
    void mergeFrom(const XMLNode& o);
    // Moves o's name, text, attributes and children here (o keeps its name
    // and text emptied, and nothing else); nothing for null or this node.
    void takeContents(XMLNode* o);
    // Deletes every child and attribute and empties the text; keeps the name.
    void clear();
    void deleteChildren();
    // The number of ancestors.
    int depth() const;

    // Lookup.
    XMLNode* findChild(const char* name) const;
    XMLAttr* findAttribute(const char* name) const;
    bool getAttribute(const char* name, zu_str* out) const;
    // Replaces the value of the attribute of that name, or appends one.
    void setAttribute(const char* name, const char* value);
    XMLNode* childAt(int index) const;
    // The first child named element (null or empty: any child) whose
    // attribute has the value, both compared case-insensitively.
    XMLNode* findChildByAttribute(const char* element, const char* attribute,
                                  const char* value) const;
    // Appends every child named exactly name (case-sensitive) to out.
    void collectChildren(const char* name, LL* out) const;
    // Follows count child names (const char*; null names are skipped):
    // the node reached, null as soon as one is missing, this node for
    // count <= 0.
    XMLNode* walkPath(int count, ...);
    // The same, creating the missing children; a null node is first a new
    // parentless node named "root", which the caller owns.
    static XMLNode* makePath(XMLNode* node, int count, ...);

    // Typed values of the child of a name. A get answers false and leaves
    // its output alone for a null name, a missing child or a text that does
    // not convert; a set appends the child when missing and does nothing
    // for a null name.
    // Decimal, as "%d" reads it ("12abc" is 12), but a value beyond 32 bits
    // counts as absent.
    bool getInt(const char* name, int* out) const;
    void setInt(const char* name, int v);
    // As "%f" reads it; a value beyond the float range counts as absent.
    bool getFloat(const char* name, float* out) const;
    void setFloat(const char* name, float v);           // "%.20f"
    const char* getText(const char* name) const;  // null when missing
    void setText(const char* name, const char* text);
    // As "%llx" reads it; a value beyond 64 bits counts as absent.
    bool getHex64(const char* name, uint64_t* out) const;
    void setHex64(const char* name, uint64_t v);           // lower-case hex
    // The child's first child (copied into out / its address).
    bool getNode(const char* name, XMLNode* out) const;
    bool getNodeRef(const char* name, XMLNode** out) const;
    // A deep copy of n, named after it, appended under the child.
    void setNode(const char* name, const XMLNode& n);
    // A record kept as the hex text of its network form (defined with the
    // records, in meta/xml_blob.cpp). getBlob answers true for a missing
    // child (the record is untouched) and false for a null name or when the
    // stored text does not read back as a record; setBlob leaves the stored
    // value as it was when the record cannot write its form.
    bool getBlob(const char* name, Serializable* obj) const;
    void setBlob(const char* name, Serializable* obj);

    // The text becomes the bytes from f's position to its end, two
    // upper-case hex digits a byte.
    void readHex(zu_file* f);
    // Writes the bytes the text encodes, pair by pair, up to the first pair
    // that is not two of '0'-'9', 'A'-'F'.
    void writeHex(zu_file* f) const;

    // Parses text (length -1: up to its NUL). When it holds an element, this
    // node takes over the first one's contents and is returned; else null
    // and the node is unchanged. Throws a zu_str on malformed input.
    XMLNode* parseText(const char* text, int length);
    // parseText of everything from f's position to its end; null for a null
    // f, nothing left to read, or a failed read. Parse errors pass through.
    XMLNode* readFile(zu_file* f);
    // The element and everything below it, indent first on each line; no
    // XML declaration. False when the stream refused a write (the walk stops
    // there, the text is cut short) or this element's own name cannot be
    // written (nothing is written).
    bool write(zu_file* f, const zu_str& indent) const;
    // The same text into out. False, with out emptied, when it would pass
    // limit bytes (at most kMaxText, what a zu_str can count) or the name
    // cannot be written; the walk stops as soon as the limit is passed.
    static constexpr size_t kMaxText = 0x7FFFFFFF;
    bool toText(zu_str* out, const zu_str& indent, size_t limit = kMaxText) const;

    // The writer's and the reader's escaping; nothing for a null text.
    // xmlUnescape throws a zu_str for an unknown entity.
    static void xmlEscape(const char* text, zu_str* out);
    static void xmlUnescape(const char* text, zu_str* out);
    // Whether the writer writes an element or attribute of that name.
    static bool isWritableName(const char* name);

protected:
    zu_str text_;
    zu_str name_;
    XMLNode* parent_ = nullptr;
    LL children_;    // XMLNode*, owned
    LL attributes_;  // XMLAttr*, owned

private:
    // The child of that name, appended when missing.
    XMLNode* valueChild(const char* name);
    void deleteAttributes();
    // Deep copies of every attribute and child of from, appended here.
    void appendCopiesOf(const XMLNode& from);
    // Hands the child list over for deletion without recursion.
    static void deleteDetached(LL* nodes);
};

// Walks a node's children, all of them or those named as the filter
// (compared case-insensitively; null or empty: no filter). The node must not
// lose the child the iterator stands on meanwhile.
class XMLChildIterator {
public:
    explicit XMLChildIterator(XMLNode* node, const char* filter = nullptr);

    bool hasNext() const;
    // The next (matching) child, or null when none is left.
    XMLNode* next();

private:
    bool matches(const XMLNode* node) const;

    LLIterator it_;
    zu_str filter_;
};
