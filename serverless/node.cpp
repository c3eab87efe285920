#include "serverless/node.h"

#include <cstring>

#include "net/ipaddress.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

bool Node::fromNetwork(zu_file* f) {
    if (!f) return false;
    try {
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
