// Search expressions: a tree over the tags of a record (some string tag
// contains a word, the tag Type contains a word, the tag Size is greater
// than a number) joined with boolean operators. The same tree is matched
// against local records (the word filter, the shared-file search, the
// serverless index), sent to a server and to serverless nodes inside their
// search requests, and read back from both.
//
// Byte form (little-endian; strings are string16), depth-first, left
// before right; each node starts with its kind byte:
//   0 compound    u8 op, left node, right node
//   1 find text   string16 text
//   2 str tag     string16 value, string16 tag name
//   3 int tag     u32 value, u8 op, string16 tag name
//   4 match all   nothing
//
// A received tree nests at most SearchNode::kMaxDepth compounds: more than
// any 3,072-byte datagram can carry. Every walk of a tree (reading,
// matching, normalising, writing, sizing, copying, the text form, deleting)
// goes without recursion, so no tree (received, or built locally of many
// words) can exhaust the stack.
//
// A Search is shared by reference count (RefCounter: the last release
// deletes it) and owns its tree; every node owns its children. A tree is
// used by one thread at a time, except that matching only reads it (the
// once-only reports of unknown operators are atomic flags).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/refcounter.h"
#include "zumin/string/zustring.h"

class Meta;
class zu_file;

class SearchNode {
public:
    enum : int { kCompound = 0, kFindStr = 1, kStrTagCompare = 2, kIntTagCompare = 3, kMatchAll = 4 };
    // Compounds a received tree may nest. Every level costs at least 2
    // bytes on the wire, so a 3,072-byte datagram holds fewer.
    static constexpr int kMaxDepth = 1536;

    virtual ~SearchNode();
    SearchNode(const SearchNode&) = delete;
    SearchNode& operator=(const SearchNode&) = delete;

    // Virtual operations in the system's order.
    // A deep copy.
    virtual SearchNode* clone() const = 0;
    // Does the record satisfy the node.
    virtual bool matches(const Meta* record) const = 0;
    // Splits plain-text words: the first word of the leftmost text reachable
    // through AND compounds becomes the keyword. Answers the node that takes
    // this one's place (possibly another, possibly null: this one may have
    // been deleted). Here: this node, unchanged.
    virtual SearchNode* normalise(zu_str* keyword);
    // The byte form; false (with nothing written) on failure.
    virtual bool write(zu_file* f) const = 0;
    // The fields after the kind byte; false on failure.
    virtual bool read(zu_file* f) = 0;
    virtual int byteSize() const = 0;
    // Replaces the value (a text for the text nodes, an int32_t for the
    // integer comparison); nothing here.
    virtual void setValue(const void* value);
    // A fixed cost per kind.
    virtual int weight() const = 0;
    // The text form, appended.
    virtual void appendText(zu_str* text) const = 0;

    // A new node from the stream, or null (nothing of it left behind).
    static SearchNode* readNode(zu_file* f);
    // An empty node of a kind 0..4; null for any other.
    static SearchNode* makeNode(int kind);

    int kind() const { return kind_; }

protected:
    explicit SearchNode(int kind) : kind_(kind) {}

private:
    int kind_;
};

// Two children joined by an operator. Owns both.
class SN_Compound : public SearchNode {
public:
    enum : int { kAnd = 0, kOr = 1, kAndNot = 2, kXor = 3, kNotLeftAnd = 4 };

    // Takes ownership of both children (either may be null).
    SN_Compound(int op, SearchNode* left, SearchNode* right);
    ~SN_Compound() override;

    SearchNode* clone() const override;
    // AND and AND NOT skip the right child when the left is false, OR when
    // it is true, NOT-left AND when it is true; XOR evaluates both. An
    // unknown operator never matches and is reported once.
    bool matches(const Meta* record) const override;
    SearchNode* normalise(zu_str* keyword) override;
    // False, writing nothing, when a compound of the tree lacks a child.
    bool write(zu_file* f) const override;
    bool read(zu_file* f) override;
    // 2 + left + right; 0 for a compound that lacks a child.
    int byteSize() const override;
    int weight() const override;
    void appendText(zu_str* text) const override;

    int op() const { return op_; }
    SearchNode* left() const { return left_; }
    SearchNode* right() const { return right_; }

private:
    friend class SearchNode;
    // Reads the children and everything below them, this compound's op
    // already read; on failure both children are null again.
    bool readChildren(zu_file* f);
    void reportUnknownOp() const;
    // Deletes a tree without recursion and without memory of its own.
    static void deleteTree(SearchNode* top);

    int op_;
    SearchNode* left_;
    SearchNode* right_;
    mutable std::atomic<bool> reported_{false};
};

// Some string tag contains the text (ASCII letters without case).
class SN_FindStr : public SearchNode {
public:
    // Text read from the wire keeps at most this many bytes.
    static constexpr unsigned kMaxText = 200;
    // Words of a split text keep at most this many characters.
    static constexpr int kMaxWord = 255;

    explicit SN_FindStr(const char* text = "");  // lower-cased

    SearchNode* clone() const override;
    bool matches(const Meta* record) const override;
    // Word 1 becomes the keyword; words 2, 3, ... become a chain
    // AND(word n, ... AND(word 3, word 2)). Deletes this node.
    SearchNode* normalise(zu_str* keyword) override;
    bool write(zu_file* f) const override;
    bool read(zu_file* f) override;
    int byteSize() const override;
    void setValue(const void* value) override;  // a text, lower-cased
    int weight() const override { return 10; }
    void appendText(zu_str* text) const override;

    const zu_str& text() const { return text_; }

private:
    zu_str text_;
};

// The string tag of a raw name (bytewise) contains the value.
class SN_StrTagCompare : public SearchNode {
public:
    SN_StrTagCompare(const char* value = "", const char* tagName = "");  // value lower-cased

    SearchNode* clone() const override;
    bool matches(const Meta* record) const override;
    bool write(zu_file* f) const override;
    bool read(zu_file* f) override;
    int byteSize() const override;
    void setValue(const void* value) override;  // a text, lower-cased
    int weight() const override { return 3; }
    void appendText(zu_str* text) const override;

    const zu_str& value() const { return value_; }
    const zu_str& tagName() const { return tagName_; }

private:
    zu_str value_;
    zu_str tagName_;
};

// An integer tag of a raw name compares to the value (tag value on the
// left, signed 32-bit). The 8- and 16-bit tags of compacted records count
// like the 32-bit one. An unknown operator never matches and is reported
// once.
class SN_IntTagCompare : public SearchNode {
public:
    enum : int { kEqual = 0, kGreater = 1, kLess = 2, kGreaterEqual = 3, kLessEqual = 4, kNotEqual = 5 };

    SN_IntTagCompare(int32_t value = 0, int op = kEqual, const char* tagName = "");

    SearchNode* clone() const override;
    bool matches(const Meta* record) const override;
    bool write(zu_file* f) const override;
    bool read(zu_file* f) override;
    int byteSize() const override;
    void setValue(const void* value) override;  // an int32_t
    int weight() const override { return 1; }
    void appendText(zu_str* text) const override;

    int32_t value() const { return value_; }
    int op() const { return op_; }
    const zu_str& tagName() const { return tagName_; }

private:
    int32_t value_;
    int op_;
    zu_str tagName_;
    mutable std::atomic<bool> reported_{false};
};

// Matches every record.
class SN_MatchAll : public SearchNode {
public:
    SN_MatchAll() : SearchNode(kMatchAll) {}

    SearchNode* clone() const override;
    bool matches(const Meta*) const override { return true; }
    bool write(zu_file* f) const override;
    bool read(zu_file*) override { return true; }
    int byteSize() const override { return 1; }
    int weight() const override { return 0; }
    void appendText(zu_str* text) const override;
};

// "=", ">", "<", ">=", "<=", "!=" for the comparison ops 0..5; "ER" else.
const char* intCompareOpText(int op);

class Search : public RefCounter {
public:
    // Empty keyword, no root; the count starts at 0.
    Search();
    // Empty keyword and a clone of the other's tree (the keyword is not
    // copied).
    Search(const Search& other);
    Search& operator=(const Search&) = delete;
    ~Search() override;

    // Virtual operations in the system's order (after RefCounter's).
    // The tree's byte form; false without a tree.
    virtual bool write(zu_file* f);
    // Replaces the tree (and empties the keyword) by one read from f; true
    // when a tree was read.
    virtual bool read(zu_file* f);
    // The tree's size; 0 without a tree.
    virtual int byteSize();

    // Takes ownership of node: the root, or a new root op(old root, node),
    // so nodes added in turn form a left-deep chain. Null is ignored.
    void addNode(SearchNode* node, int op);
    // The keyword; when empty, the tree is first normalised, and a search
    // left without a tree gets an SN_MatchAll root.
    const zu_str& keyword();
    void setKeyword(const char* keyword) { keyword_ = keyword; }
    SearchNode* root() const { return root_; }
    // "search( ", the tree's text form, " )".
    void toText(zu_str* out) const;
    // A search for users rather than files (servers take both); copies
    // keep it.
    bool isUserSearch() const { return userSearch_; }
    void setUserSearch(bool on) { userSearch_ = on; }

private:
    zu_str keyword_;
    SearchNode* root_ = nullptr;
    bool userSearch_ = false;
};

// The typed words of a console search as a tree, joined with AND in the
// order typed: a plain word as an SN_FindStr, a word starting with '-' as
// an SN_StrTagCompare on the tag Type (the text after the '-'). Empty words
// and a lone '-' are skipped. The keyword is left to Search::keyword, which
// takes the first plain word out of the tree.
void addTypedWords(Search* search, const char* const* words, int count);
