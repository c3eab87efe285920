/*
 * Converts nodes to and from their 23-byte record and manages lists that own copies of them. The
 * updating calls look a node up by id and overwrite it in place or add a copy, while load appends
 * without such a lookup. save and load carry a list through a file, and the black list calls also
 * take the node out of a contact table.
 */
#include "serverless/node.h"

#include <cstring>
#include <memory>
#include <vector>

#include "app/stringtable.h"
#include "meta/report.h"
#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "serverless/contactlist.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/linux/open.h"
#include "zumin/file/replace.h"
#include "zumin/string/zustring.h"

namespace {

// a before b when a's id is nearer the target.
class NearerTarget : public LLSortFuntor {
public:
    explicit NearerTarget(const Hash128& target) : target_(target) {}
    bool compare(void* a, void* b) override {
        if (a == b) return false;
        // The ids go in as b, then a: a comes first when b's id is the farther one.
        return xorFarther(target_, static_cast<Node*>(b)->id, static_cast<Node*>(a)->id);
    }

private:
    const Hash128& target_;
};

} // namespace

bool Node::fromNetwork(zu_file* f) {
    if (!f) return false;
    try {
        // Reads into a temporary, since the stream can end between two fields: a short id shows in
        // the count, a later failure as a zu_err, and the node stays unchanged in both cases.
        Node read;
        if (read.id.read(f) != 16) return false;
        read.ipv4 = f->read_32();
        read.port = f->read_16();
        read.type = f->read_8();
        *this = read;
        return true;
    } catch (zu_err&) {
        return false;
    }
}

bool Node::toNetwork(zu_file* f) const {
    if (!f) return false;
    uint8_t record[kRecordSize];
    memcpy(record, id.data, 16);
    for (int i = 0; i < 4; ++i) record[16 + i] = static_cast<uint8_t>(ipv4 >> (8 * i));
    record[20] = static_cast<uint8_t>(port);
    record[21] = static_cast<uint8_t>(port >> 8);
    record[22] = static_cast<uint8_t>(type);
    return f->write(record, sizeof record) == kRecordSize;
}

const char* Node::print(zu_str* text) const {
    zu_str address, hex;
    text->format("%d) %s:%d (%s)", type, ipToText(ipv4, address), port, id.toHex(&hex));
    return text->c_str();
}

// The nodes have to go here: once LL's destructor runs, a virtual clear no longer reaches this
// class.
NodeList::~NodeList() { clear(); }

void NodeList::clear() {
    while (::Node* node = static_cast<::Node*>(removeAt(0))) delete node;
    LL::clear();
}

void NodeList::addCopy(const ::Node* node, bool front) {
    if (!node) return;
    ::Node* copy = new ::Node(*node);
    if (front)
        prepend(copy);
    else
        append(copy);
}

::Node* NodeList::update(const ::Node* node, bool front) {
    if (!node) return nullptr;
    LLIterator it(this);
    while (::Node* listed = static_cast<::Node*>(it.next())) {
        // A match is overwritten where it stands, so it keeps its place even when front is set,
        // and pointers to it stay good.
        if (listed->id.equals(node->id)) {
            listed->id = node->id;
            listed->ipv4 = node->ipv4;
            listed->port = node->port;
            listed->type = node->type;
            return listed;
        }
    }
    addCopy(node, front);
    return static_cast<::Node*>(front ? get(0) : get(count() - 1));
}

::Node* NodeList::addOrUpdate(const ::Node* node) { return update(node, false); }

::Node* NodeList::addOrUpdateFront(const ::Node* node) { return update(node, true); }

void NodeList::trim(int n) {
    while (count() > (n < 0 ? 0 : n)) delete static_cast<::Node*>(removeAt(count() - 1));
}

::Node* NodeList::findAddress(uint32_t ipv4, int port) const {
    for (int i = 0; i < count(); ++i) {
        ::Node* node = nodeAt(i);
        if (node->ipv4 == ipv4 && node->port == port) return node;
    }
    return nullptr;
}

void NodeList::sortByDistance(const Hash128& target) {
    NearerTarget nearer(target);
    sort(&nearer);
}

bool NodeList::save(const char* path, int n) {
    // With 50 nodes listed, n = 200 keeps 50, and the file takes 4 + 50 * 23 = 1154 bytes. The
    // bound also keeps the iterator below from running out.
    const int kept = n < 0 ? 0 : (n < count() ? n : count());
    bool ok = path != nullptr;
    if (ok) {
        // The file is built in memory first, so a record that fails leaves the old file untouched.
        std::vector<char> bytes(4 + size_t(kept) * ::Node::kRecordSize);
        zu_ram_file_class out(bytes.data(), unsigned(bytes.size()), 0);
        const uint8_t header[4] = {static_cast<uint8_t>(kept), static_cast<uint8_t>(kept >> 8),
                                   static_cast<uint8_t>(kept >> 16), static_cast<uint8_t>(kept >> 24)};
        out.write(header, 4);
        LLIterator it(this);
        for (int i = 0; i < kept && ok; ++i) ok = static_cast<::Node*>(it.next())->toNetwork(&out);
        ok = ok && zu_replace_file(path, bytes.data(), unsigned(bytes.size()));
    }
    if (!ok) META_PRINT_ERROR("%s", XMLStringTable::instance().lookup("errorSavingNodeList", "error saving NodeList"));
    return ok;
}

bool NodeList::load(const char* path) {
    std::unique_ptr<zu_file> in(path ? zu_open(path, ZU_OPEN_READ) : nullptr);
    if (in) {
        try {
            // Read as signed: 2^31 or more is no count at all.
            const int32_t n = static_cast<int32_t>(in->read_32());
            for (int32_t i = 0; i < n; ++i) {
                ::Node node;
                if (!node.fromNetwork(in.get())) break;
                // A refused record still uses up one of the n.
                if (node.port == ::Node::kRefusedPort || !PersistedBlacklist::instance().isAllowed(node.ipv4))
                    continue;
                addCopy(&node, false);
            }
        } catch (zu_err&) {
            // A file shorter than its count header: nothing more to read.
        }
    }
    return count() > 0;
}

void NodeList::blackList(const ::Node* node, ContactList* table) {
    if (!node) return;
    // node may be the table's own entry, so it is copied before the table is told to remove it.
    addOrUpdate(node);
    if (table) table->remove(node);
}

void NodeList::blackListAddress(uint32_t ipv4, int port, ContactList* table) {
    if (findAddress(ipv4, port)) return;
    ::Node node;
    node.ipv4 = ipv4;
    node.port = port;
    // addOrUpdate would not do here: entries made this way share the zero id, so a second address
    // would overwrite the first.
    addCopy(&node, false);
    if (table) table->removeByAddress(ipv4, port);
}
