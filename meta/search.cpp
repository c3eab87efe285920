/*
 * Builds, stores and evaluates trees of search conditions over the tags of records. Leaves test
 * for text or for a number, or accept everything; a compound owns two children and joins them by
 * an operator. Search owns the root: addNode or read fills the tree, and keyword() takes one word
 * out of it, which changes what write and toText give afterwards. Compounds work through their
 * subtrees in loops instead of recursion, because repeated addNode calls grow a deep chain of left
 * children and the call stack would grow with it.
 */
#include "meta/search.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/list.h"
#include "meta/meta.h"
#include "meta/report.h"
#include "meta/serializable.h"
#include "meta/tag.h"
#include "zumin/error.h"
#include "zumin/file/file.h"

namespace {

// Raw name of the tag Type (special id 3).
const char kTypeTag[] = "\x03";

const SN_Compound* asCompound(const SearchNode* n) {
    return n && n->kind() == SearchNode::kCompound ? static_cast<const SN_Compound*>(n) : nullptr;
}

bool knownCompoundOp(int op) { return op >= SN_Compound::kAnd && op <= SN_Compound::kNotLeftAnd; }

// Calls visit on the node and everything below it, depth-first, left
// before right; visit answers whether to go below the node.
template <typename Visit>
void walkPreOrder(const SearchNode* top, Visit visit) {
    std::vector<const SearchNode*> pending;
    if (top) pending.push_back(top);
    while (!pending.empty()) {
        const SearchNode* n = pending.back();
        pending.pop_back();
        if (!visit(n)) continue;
        if (const SN_Compound* c = asCompound(n)) {
            // The last node pushed is the first taken, so the right child goes in before the left.
            if (c->right()) pending.push_back(c->right());
            if (c->left()) pending.push_back(c->left());
        }
    }
}

// Runs a writer or reader of a node's fields: false for a null stream and
// for a base-library error on the way (a short read, a text without a
// stored form).
template <typename Step>
bool guarded(zu_file* f, Step step) {
    if (!f) return false;
    try {
        return step();
    } catch (zu_err&) {
        return false;
    }
}

// string16 of a text; raises for a text that has no stored form.
bool writeText(zu_file* f, const zu_str& text) {
    zustrwrite(text.c_str(), f);
    return true;
}

// The tags of a record, walked in order (items are MetaTag*).
LL* tagsOf(const Meta* record) { return const_cast<LL*>(record->tags()); }

// Some string tag (of the name, when one is given) holds a non-empty value
// containing the lower-case text, ASCII letters folded.
bool stringTagContains(const Meta* record, const char* text, const zu_str* name) {
    if (!record) return false;
    LLIterator it(tagsOf(record));
    while (void* item = it.next()) {
        auto* t = static_cast<const MetaTag*>(item);
        if (MetaTag::baseType(t->type()) != MetaTag::kString) continue;
        if (name && !t->name().equals(*name)) continue;
        const char* value = static_cast<const char*>(t->value());
        if (value && zu_strstr_lower(value, text)) return true;
    }
    return false;
}

} // namespace

// ---- SearchNode ----

SearchNode::~SearchNode() = default;

// A node kind that does not override this stays in the tree whole and yields no keyword. Callers
// must go on with the returned pointer, because an override may delete the node.
SearchNode* SearchNode::normalise(zu_str*) { return this; }

void SearchNode::setValue(const void*) {}

SearchNode* SearchNode::makeNode(int kind) {
    switch (kind) {
    case kCompound: return new SN_Compound(SN_Compound::kAnd, nullptr, nullptr);
    case kFindStr: return new SN_FindStr();
    case kStrTagCompare: return new SN_StrTagCompare();
    case kIntTagCompare: return new SN_IntTagCompare();
    case kMatchAll: return new SN_MatchAll();
    default: return nullptr;
    }
}

SearchNode* SearchNode::readNode(zu_file* f) {
    if (!f) return nullptr;
    SearchNode* node = nullptr;
    try {
        node = makeNode(f->read_8());
        // The kind byte is already consumed, so read starts at the node's own fields.
        if (node && !node->read(f)) {
            delete node;
            node = nullptr;
        }
    } catch (zu_err&) {
        delete node;
        node = nullptr;
    }
    return node;
}

// ---- SN_Compound ----

SN_Compound::SN_Compound(int op, SearchNode* left, SearchNode* right)
    : SearchNode(kCompound), op_(op), left_(left), right_(right) {}

SN_Compound::~SN_Compound() {
    // The children are detached first and freed in a loop, so a long chain does not nest one
    // destructor call per level.
    SearchNode* l = left_;
    SearchNode* r = right_;
    left_ = right_ = nullptr;
    deleteTree(l);
    deleteTree(r);
}

void SN_Compound::deleteTree(SearchNode* top) {
    // Rotate left children up until the top has none; then the top goes
    // (childless, so its destructor does nothing more) and its right child
    // is next. Every node is deleted with both child pointers null.
    while (top) {
        if (top->kind() != kCompound) {
            delete top;
            return;
        }
        auto* c = static_cast<SN_Compound*>(top);
        SearchNode* l = c->left_;
        if (!l) {
            top = c->right_;
            c->right_ = nullptr;
            delete c;
        } else if (l->kind() != kCompound) {
            c->left_ = nullptr;
            delete l;
        } else {
            // With A(B(x, y), z) this makes B(x, A(y, z)): x is freed next, then B, and A comes
            // back to the top with y on its left. Each rotation shortens the left chain by one
            // compound and needs no extra memory.
            auto* lc = static_cast<SN_Compound*>(l);
            c->left_ = lc->right_;
            lc->right_ = c;
            top = lc;
        }
    }
}

SearchNode* SN_Compound::clone() const {
    // Each pair: a source compound and its copy, whose children are still
    // to be made.
    struct Pair {
        const SN_Compound* from;
        SN_Compound* to;
    };
    auto* top = new SN_Compound(op_, nullptr, nullptr);
    try {
        std::vector<Pair> pending{{this, top}};
        while (!pending.empty()) {
            Pair p = pending.back();
            pending.pop_back();
            SearchNode* const* from[2] = {&p.from->left_, &p.from->right_};
            SearchNode** to[2] = {&p.to->left_, &p.to->right_};
            for (int i = 0; i < 2; ++i) {
                const SearchNode* child = *from[i];
                if (!child) continue;
                if (const SN_Compound* c = asCompound(child)) {
                    // The copy is hung into the tree before push_back, which can raise: the
                    // handler frees only what top reaches.
                    auto* copy = new SN_Compound(c->op_, nullptr, nullptr);
                    *to[i] = copy;
                    pending.push_back({c, copy});
                } else {
                    *to[i] = child->clone();
                }
            }
        }
    } catch (...) {
        delete top;
        throw;
    }
    return top;
}

void SN_Compound::reportUnknownOp() const {
    // exchange hands back the old flag, so a node prints the message once, however many records
    // are matched against it.
    if (!reported_.exchange(true)) META_PRINT_ERROR("Unknown Operation in Search\n");
}

bool SN_Compound::matches(const Meta* record) const {
    // stage 0: evaluate the left child; 1: the left result is in, maybe
    // evaluate the right; 2: combine.
    struct Frame {
        const SN_Compound* node;
        int stage;
        bool left;
    };
    std::vector<Frame> frames{{this, 0, false}};
    bool result = false;  // the value of the node evaluated last
    while (!frames.empty()) {
        Frame& f = frames.back();
        const SN_Compound* c = f.node;
        if (f.stage == 0) {
            if (!knownCompoundOp(c->op_)) {
                c->reportUnknownOp();
                result = false;
                frames.pop_back();
                continue;
            }
            // The stage is stored before the push: push_back may move the frames, and f must not
            // be used after it.
            f.stage = 1;
            if (const SN_Compound* l = asCompound(c->left_)) {
                frames.push_back({l, 0, false});
                continue;
            }
            result = c->left_ && c->left_->matches(record);
            continue;
        }
        if (f.stage == 1) {
            bool left = result;
            // A false left settles kAnd and kAndNot as false. A true left settles kOr as true and
            // kNotLeftAnd as false. kXor needs both sides.
            bool decided = (c->op_ == kAnd || c->op_ == kAndNot) ? !left
                                                                  : (c->op_ == kOr || c->op_ == kNotLeftAnd) && left;
            if (decided) {
                result = c->op_ == kOr;
                frames.pop_back();
                continue;
            }
            f.stage = 2;
            f.left = left;
            if (const SN_Compound* r = asCompound(c->right_)) {
                frames.push_back({r, 0, false});
                continue;
            }
            result = c->right_ && c->right_->matches(record);
            continue;
        }
        // The right child has just been evaluated. For kAndNot the left is known to be true here,
        // so the answer is the inverse of the right; for kXor nothing was settled, so the saved
        // left is compared.
        bool right = result;
        switch (c->op_) {
        case kAnd:
        case kOr:
        case kNotLeftAnd: result = right; break;  // the left did not decide
        case kAndNot: result = !right; break;
        default: result = f.left != right; break;  // kXor
        }
        frames.pop_back();
    }
    return result;
}

// Takes the first search word found below AND compounds out of the tree, puts it in keyword and
// returns the tree that is left, or null. A match needs both sides of an AND, but not a word below
// an OR, so a compound with another operator is handed back whole. The compound may delete itself,
// so only the returned pointer may be used afterwards. From (foo & bar), foo goes to keyword and
// the node bar alone is returned.
SearchNode* SN_Compound::normalise(zu_str* keyword) {
    if (op_ != kAnd) return this;
    // The AND compounds on the way down; right says the left child is done
    // and the right one is being normalised.
    struct Frame {
        SN_Compound* node;
        bool right;
    };
    std::vector<Frame> frames;
    SearchNode* current = this;
    for (;;) {
        // Down the left children of AND compounds.
        SearchNode* result;
        for (;;) {
            auto* c = current && current->kind() == kCompound ? static_cast<SN_Compound*>(current) : nullptr;
            if (c && c->op_ == kAnd) {
                frames.push_back({c, false});
                current = c->left_;
                continue;
            }
            result = current ? current->normalise(keyword) : nullptr;
            break;
        }
        // Back up, handing each result to its compound.
        bool descend = false;
        while (!frames.empty() && !descend) {
            Frame& f = frames.back();
            SN_Compound* c = f.node;
            if (!f.right) {
                c->left_ = result;  // the old left child was replaced or deleted
                if (!result) {
                    // Nothing is left on the left side, so the right child takes the compound's
                    // place. It is detached first, or deleting the compound would free it too.
                    result = c->right_;
                    c->right_ = nullptr;
                    delete c;
                    frames.pop_back();
                } else if (!keyword->is_empty()) {
                    // A keyword was found, so the right side stays as it is: one word is taken per
                    // search.
                    result = c;
                    frames.pop_back();
                } else {
                    // The left side gave no word, so this compound is visited a second time once
                    // its right child is done.
                    f.right = true;
                    current = c->right_;
                    descend = true;
                }
            } else {
                c->right_ = result;
                if (!result) {
                    result = c->left_;
                    c->left_ = nullptr;
                    delete c;
                } else {
                    result = c;
                }
                frames.pop_back();
            }
        }
        if (!descend) return result;
    }
}

bool SN_Compound::write(zu_file* f) const {
    if (!f) return false;
    // The whole tree is checked before the first byte goes out, so an incomplete one leaves no
    // half-written form in the stream.
    bool complete = true;
    walkPreOrder(this, [&](const SearchNode* n) {
        const SN_Compound* c = asCompound(n);
        if (c && (!c->left_ || !c->right_)) complete = false;
        return complete;
    });
    if (!complete) return false;
    return guarded(f, [&] {
        bool ok = true;
        // Each compound goes out as kind byte and operator byte, then its left subtree, then its
        // right; readChildren relies on this order.
        walkPreOrder(this, [&](const SearchNode* n) {
            if (!ok) return false;
            if (const SN_Compound* c = asCompound(n))
                ok = writeU8(f, kCompound) && writeU8(f, static_cast<uint8_t>(c->op_));
            else
                ok = n->write(f);
            return ok;
        });
        return ok;
    });
}

// The caller has read the kind byte. The node must have no children yet, as readChildren takes a
// null left_ to mean that the left child comes next.
bool SN_Compound::read(zu_file* f) {
    return guarded(f, [&] {
        op_ = f->read_8();
        return true;
    }) && readChildren(f);
}

bool SN_Compound::readChildren(zu_file* f) {
    // Compounds still waiting for a child, with their nesting depth (this
    // one is 1). A compound leaves the stack when its right child arrives.
    struct Open {
        SN_Compound* node;
        int depth;
    };
    std::vector<Open> open{{this, 1}};
    bool ok = true;
    try {
        while (!open.empty()) {
            // A copy, since pop_back and push_back below would invalidate a reference.
            Open parent = open.back();
            SearchNode* node = makeNode(f->read_8());
            if (!node) {
                ok = false;
                break;
            }
            // A leaf is read whole before it is attached, so a failed one is deleted here; a
            // compound is attached first and freed with the tree.
            if (node->kind() != kCompound && !node->read(f)) {
                delete node;
                ok = false;
                break;
            }
            // From here the tree owns the node.
            if (!parent.node->left_) {
                parent.node->left_ = node;
            } else {
                parent.node->right_ = node;
                // The parent is complete and leaves before its right child is pushed, so the next
                // kind byte belongs to that child if it is a compound, else to the nearest
                // compound still open.
                open.pop_back();
            }
            if (node->kind() == kCompound) {
                auto* c = static_cast<SN_Compound*>(node);
                // The node just attached would stand at parent.depth + 1. With this node at depth
                // 1, nesting stops at kMaxDepth levels however long the stream is.
                if (parent.depth >= kMaxDepth) {
                    ok = false;
                    break;
                }
                c->op_ = f->read_8();
                open.push_back({c, parent.depth + 1});
            }
        }
    } catch (zu_err&) {
        ok = false;
    }
    if (!ok) {
        // Both subtrees are dropped, so a failed read leaves a childless node for the caller to
        // delete.
        SearchNode* l = left_;
        SearchNode* r = right_;
        left_ = right_ = nullptr;
        deleteTree(l);
        deleteTree(r);
    }
    return ok;
}

int SN_Compound::byteSize() const {
    int size = 0;
    walkPreOrder(this, [&](const SearchNode* n) {
        const SN_Compound* c = asCompound(n);
        if (!c) {
            size += n->byteSize();
            return false;
        }
        // A compound that lacks a child has no byte form.
        if (!c->left_ || !c->right_) return false;
        // One byte for the kind and one for the operator. An AND of the texts ab and c takes 2 +
        // (3 + 2) + (3 + 1) = 11 bytes.
        size += 2;
        return true;
    });
    return size;
}

int SN_Compound::weight() const {
    int sum = 0;
    // Compounds add nothing of their own, so the sum depends on the leaves and not on how they are
    // nested.
    walkPreOrder(this, [&](const SearchNode* n) {
        if (!asCompound(n)) sum += n->weight();
        return true;
    });
    return sum;
}

void SN_Compound::appendText(zu_str* text) const {
    if (!text) return;
    // Built in one buffer and appended once: a string grows by reallocating
    // to the exact size, and a long tree has many pieces.
    std::string out;
    // stage 0: opening and the left child; 1: the operator and the right
    // child; 2: closing.
    struct Frame {
        const SN_Compound* node;
        int stage;
    };
    std::vector<Frame> frames{{this, 0}};
    auto visit = [&](const SearchNode* n) {
        if (const SN_Compound* c = asCompound(n)) {
            frames.push_back({c, 0});
        } else if (n) {
            zu_str leaf;
            n->appendText(&leaf);
            out += leaf.c_str();
        }
    };
    while (!frames.empty()) {
        const SN_Compound* c = frames.back().node;
        // The next stage is stored now because visit may push a frame and so move the others.
        int stage = frames.back().stage++;
        if (stage == 0) {
            out += " ( ";
            visit(c->left_);
        } else if (stage == 1) {
            out += ' ';
            // kNotLeftAnd shows no symbol: the children a and b come out as ( a b ).
            if (c->op_ != kNotLeftAnd) {
                static const char kOps[] = "&|!x";
                out += c->op_ >= kAnd && c->op_ <= kXor ? kOps[c->op_] : '?';
                out += ' ';
            }
            visit(c->right_);
        } else {
            out += " ) ";
            frames.pop_back();
        }
    }
    text->append(out.c_str());
}

// ---- SN_FindStr ----

SN_FindStr::SN_FindStr(const char* text) : SearchNode(kFindStr), text_(text) { text_.to_lower(); }

SearchNode* SN_FindStr::clone() const { return new SN_FindStr(text_.c_str()); }

// Relies on text_ being lower-case; the constructor, read and setValue each keep it so.
bool SN_FindStr::matches(const Meta* record) const {
    return stringTagContains(record, text_.c_str(), nullptr);
}

// The first word becomes the keyword and the others are joined by AND in a new tree: from the text
// foo bar baz, keyword gets foo and the result is (baz & bar). A single word gives null; a text of
// spaces gives null and leaves keyword alone. The node deletes itself, so it must live on the heap
// and the caller must drop its old pointer.
SearchNode* SN_FindStr::normalise(zu_str* keyword) {
    std::vector<zu_str> words;
    const char* p = text_.c_str();
    for (;;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ') ++p;
        int n = static_cast<int>(p - start);
        if (n > kMaxWord) {
            words.emplace_back(start, kMaxWord);
            break;  // the rest of the text is ignored
        }
        words.emplace_back(start, n);
    }
    if (!words.empty()) *keyword = words[0];
    SearchNode* built = nullptr;
    for (size_t i = 1; i < words.size(); ++i) {
        SearchNode* word = new SN_FindStr(words[i].c_str());
        built = built ? new SN_Compound(SN_Compound::kAnd, word, built) : word;
    }
    delete this;
    return built;
}

bool SN_FindStr::write(zu_file* f) const {
    return guarded(f, [&] { return writeU8(f, kFindStr) && writeText(f, text_); });
}

bool SN_FindStr::read(zu_file* f) {
    return guarded(f, [&] {
        text_ = zu_str(kMaxText, f);
        text_.to_lower();
        return true;
    });
}

int SN_FindStr::byteSize() const { return 3 + text_.length(); }

void SN_FindStr::setValue(const void* value) {
    text_ = static_cast<const char*>(value);
    text_.to_lower();
}

void SN_FindStr::appendText(zu_str* text) const {
    if (text) text->append(text_.c_str());
}

// ---- SN_StrTagCompare ----

SN_StrTagCompare::SN_StrTagCompare(const char* value, const char* tagName)
    : SearchNode(kStrTagCompare), value_(value), tagName_(tagName) {
    value_.to_lower();
}

SearchNode* SN_StrTagCompare::clone() const {
    return new SN_StrTagCompare(value_.c_str(), tagName_.c_str());
}

bool SN_StrTagCompare::matches(const Meta* record) const {
    return stringTagContains(record, value_.c_str(), &tagName_);
}

bool SN_StrTagCompare::write(zu_file* f) const {
    return guarded(f, [&] { return writeU8(f, kStrTagCompare) && writeText(f, value_) && writeText(f, tagName_); });
}

bool SN_StrTagCompare::read(zu_file* f) {
    return guarded(f, [&] {
        value_ = zu_str(SN_FindStr::kMaxText, f);
        value_.to_lower();
        tagName_ = zu_str(f);
        return true;
    });
}

// The kind byte and two texts with two length bytes each: the value mp3 with a one-byte tag name
// takes 5 + 3 + 1 = 9 bytes.
int SN_StrTagCompare::byteSize() const { return 5 + value_.length() + tagName_.length(); }

void SN_StrTagCompare::setValue(const void* value) {
    value_ = static_cast<const char*>(value);
    value_.to_lower();
}

void SN_StrTagCompare::appendText(zu_str* text) const {
    if (!text) return;
    text->append(tagName_.c_str());
    text->append_char('=');
    text->append(value_.c_str());
}

// ---- SN_IntTagCompare ----

SN_IntTagCompare::SN_IntTagCompare(int32_t value, int op, const char* tagName)
    : SearchNode(kIntTagCompare), value_(value), op_(op), tagName_(tagName) {}

SearchNode* SN_IntTagCompare::clone() const {
    return new SN_IntTagCompare(value_, op_, tagName_.c_str());
}

// One hit among the tags of the name is enough: with tags 5 and 10, a test for more than 7
// succeeds on the second. A record without such an integer tag fails under each operator,
// kNotEqual included.
bool SN_IntTagCompare::matches(const Meta* record) const {
    if (!record) return false;
    LLIterator it(tagsOf(record));
    while (void* item = it.next()) {
        auto* t = static_cast<const MetaTag*>(item);
        int32_t v;
        switch (t->type()) {
        case MetaTag::kInt: v = *static_cast<const int32_t*>(t->value()); break;
        case MetaTag::kU16: v = *static_cast<const uint16_t*>(t->value()); break;
        case MetaTag::kU8: v = *static_cast<const uint8_t*>(t->value()); break;
        default: continue;
        }
        if (!t->name().equals(tagName_)) continue;
        bool hit;
        switch (op_) {
        case kEqual: hit = v == value_; break;
        case kGreater: hit = v > value_; break;
        case kLess: hit = v < value_; break;
        case kGreaterEqual: hit = v >= value_; break;
        case kLessEqual: hit = v <= value_; break;
        case kNotEqual: hit = v != value_; break;
        default:
            if (!reported_.exchange(true)) META_PRINT_ERROR("Unknown Operation in SN_IntTagCompare\n");
            hit = false;
            break;
        }
        if (hit) return true;
    }
    return false;
}

bool SN_IntTagCompare::write(zu_file* f) const {
    return guarded(f, [&] {
        return writeU8(f, kIntTagCompare) && writeU32(f, static_cast<uint32_t>(value_)) &&
               writeU8(f, static_cast<uint8_t>(op_)) && writeText(f, tagName_);
    });
}

bool SN_IntTagCompare::read(zu_file* f) {
    return guarded(f, [&] {
        value_ = static_cast<int32_t>(f->read_32());
        // Any byte is accepted here; an operator that matches does not know is reported there once
        // and never hits.
        op_ = f->read_8();
        tagName_ = zu_str(f);
        return true;
    });
}

// Kind 1, value 4, operator 1 and text length 2 make up the 8.
int SN_IntTagCompare::byteSize() const { return 8 + tagName_.length(); }

void SN_IntTagCompare::setValue(const void* value) {
    if (value) value_ = *static_cast<const int32_t*>(value);
}

void SN_IntTagCompare::appendText(zu_str* text) const {
    if (!text) return;
    text->append(tagName_.c_str());
    text->append(intCompareOpText(op_));
    zu_str number;
    text->append(zu_str_from_int(value_, &number));
}

// ---- SN_MatchAll ----

SearchNode* SN_MatchAll::clone() const { return new SN_MatchAll(); }

bool SN_MatchAll::write(zu_file* f) const {
    return guarded(f, [&] { return writeU8(f, kMatchAll); });
}

void SN_MatchAll::appendText(zu_str* text) const {
    if (text) text->append("*kelvane*");
}

const char* intCompareOpText(int op) {
    // The order follows the operator numbers 0 to 5. An operator read from a stream can be any
    // byte, hence the range check.
    static const char* const kTexts[] = {"=", ">", "<", ">=", "<=", "!="};
    return op >= 0 && op <= 5 ? kTexts[op] : "ER";
}

// ---- Search ----

Search::Search() = default;

Search::Search(const Search& other) : RefCounter(other), userSearch_(other.userSearch_) {
    if (other.root_) root_ = other.root_->clone();
}

Search::~Search() { delete root_; }

bool Search::write(zu_file* f) { return root_ && root_->write(f); }

bool Search::read(zu_file* f) {
    // root_ is null before the new read, so a failed one leaves an empty search. Emptying keyword_
    // makes keyword() work on the new tree.
    delete root_;
    root_ = nullptr;
    keyword_ = "";
    root_ = SearchNode::readNode(f);
    return root_ != nullptr;
}

int Search::byteSize() { return root_ ? root_->byteSize() : 0; }

// Takes ownership of node. The old root becomes the left child, so adding a, b and c with AND
// gives ((a & b) & c), a chain that grows to the left.
void Search::addNode(SearchNode* node, int op) {
    if (!node) return;
    root_ = root_ ? new SN_Compound(op, root_, node) : node;
}

// The word is looked for on demand and leaves the tree when found: write and toText after that
// give only the rest. While no word is found, each call tries again.
const zu_str& Search::keyword() {
    if (keyword_.is_empty()) {
        if (root_) root_ = root_->normalise(&keyword_);
        // A search of one word has nothing left once the word is taken; the match-all node keeps
        // root_ set, so write still has a tree to store.
        if (!root_) root_ = new SN_MatchAll();
    }
    return keyword_;
}

void Search::toText(zu_str* out) const {
    if (!out) return;
    out->append("search( ");
    if (root_) root_->appendText(out);
    out->append(" )");
}

// The words foo and -audio ask for a record with foo in some string tag and audio in its Type tag.
// Empty words and a lone minus sign add nothing. A word with spaces inside stays one node and
// matches as a phrase until normalise splits it.
void addTypedWords(Search* search, const char* const* words, int count) {
    if (!search || !words) return;
    for (int i = 0; i < count; ++i) {
        const char* w = words[i];
        if (!w || !*w) continue;
        if (*w == '-') {
            if (w[1]) search->addNode(new SN_StrTagCompare(w + 1, kTypeTag), SN_Compound::kAnd);
        } else {
            search->addNode(new SN_FindStr(w), SN_Compound::kAnd);
        }
    }
}
