#include "net/blacklist.h"

#include <string>
#include <utility>

#include "base/textfile.h"
#include "net/ipaddress.h"

void BlacklistNode::clearChildren() {
    delete child[0];
    delete child[1];
    child[0] = child[1] = nullptr;
}

namespace {

// A line is read into 256 bytes: at most 255 characters.
constexpr int kLineBuffer = 256;

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bit k of the address, k = 0 being the top bit of the first octet.
int addressBit(uint32_t ipv4, int k) { return static_cast<int>((ipv4 >> (8 * (k / 8) + 7 - k % 8)) & 1u); }

// Decimal digits at p, at most 255; false when there are none or more.
bool readOctet(const char*& p, uint32_t* out) {
    if (!isDigit(*p)) return false;
    uint32_t n = 0;
    while (isDigit(*p)) {
        n = n * 10u + static_cast<uint32_t>(*p++ - '0');
        if (n > 255) return false;
    }
    *out = n;
    return true;
}

void insertRange(BlacklistNode* root, uint32_t ipv4, int prefixLength) {
    BlacklistNode* node = root;
    for (int k = 0; k < prefixLength; ++k) {
        if (node->blocked) return;  // already covered by a wider range
        BlacklistNode*& next = node->child[addressBit(ipv4, k)];
        if (!next) next = new BlacklistNode;
        node = next;
    }
    node->clearChildren();
    node->blocked = true;
}

// Children first: a node with no children, or with two blocked ones,
// becomes one blocked node.
void mergeBelow(BlacklistNode* node) {
    for (BlacklistNode* c : node->child) {
        if (c) mergeBelow(c);
    }
    BlacklistNode* zero = node->child[0];
    BlacklistNode* one = node->child[1];
    if ((!zero && !one) || (zero && one && zero->blocked && one->blocked)) {
        node->clearChildren();
        node->blocked = true;
    }
}

// The root keeps its children: two blocked halves refuse every address.
void mergeTree(BlacklistNode* root) {
    for (BlacklistNode* c : root->child) {
        if (c) mergeBelow(c);
    }
}

int countBelow(const BlacklistNode* node) {
    int n = 0;
    for (const BlacklistNode* c : node->child) {
        if (c) n += 1 + countBelow(c);
    }
    return n;
}

}  // namespace

bool parseBlacklistLine(const char* line, uint32_t* ipv4, int* prefixLength) {
    if (!line) return false;
    std::string t;
    for (const char* p = line; *p; ++p) {
        if (!isBlank(*p)) t += *p;
    }

    const size_t len = t.size();
    int n = 32;
    if (len >= 2 && t[len - 2] == '/') n = isDigit(t[len - 1]) ? t[len - 1] - '0' : 0;
    if (len >= 3 && t[len - 3] == '/') {
        n = 0;
        for (size_t i = len - 2; i < len && isDigit(t[i]); ++i) n = n * 10 + (t[i] - '0');
    }
    if (n < 0 || n > 32) n = 32;

    const char* p = t.c_str();
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return false;
        uint32_t octet;
        if (!readOctet(p, &octet)) return false;
        value |= octet << (8 * i);
    }
    if (ipv4) *ipv4 = value;
    if (prefixLength) *prefixLength = n;
    return true;
}

PersistedBlacklist& PersistedBlacklist::instance() {
    static PersistedBlacklist list;
    return list;
}

bool PersistedBlacklist::load(const char* path) {
    // The file is read and its tree built before the lock is taken, so
    // lookups wait only for the exchange.
    std::string text;
    bool opened = readWholeFile(path, &text);
    BlacklistNode fresh;
    if (opened) {
        char line[kLineBuffer];
        int pos = 0;
        while (int length = zu_next_line(line, sizeof line, text.c_str(), &pos)) {
            if (length >= kLineBuffer) continue;
            uint32_t ipv4;
            int prefixLength;
            if (parseBlacklistLine(line, &ipv4, &prefixLength) && prefixLength > 0)
                insertRange(&fresh, ipv4, prefixLength);
        }
        mergeTree(&fresh);
    }

    zu_mutex_guard guard(mutex_);
    std::swap(root_.child[0], fresh.child[0]);
    std::swap(root_.child[1], fresh.child[1]);
    return opened;
}

bool PersistedBlacklist::isAllowed(uint32_t ipv4) const {
    zu_mutex_guard guard(mutex_);
    const BlacklistNode* node = &root_;
    for (int k = 0; k < 32; ++k) {
        node = node->child[addressBit(ipv4, k)];
        if (!node) return true;
        if (node->blocked) return false;
    }
    return true;
}

bool PersistedBlacklist::isAllowedAddress(const zu_tcpip_address* address) const {
    return isAllowed(addressToIp(address));
}

void PersistedBlacklist::addRange(uint32_t ipv4, int prefixLength, bool merge) {
    if (prefixLength <= 0) return;
    if (prefixLength > 32) prefixLength = 32;
    zu_mutex_guard guard(mutex_);
    insertRange(&root_, ipv4, prefixLength);
    if (merge) mergeTree(&root_);
}

int PersistedBlacklist::nodeCount() const {
    zu_mutex_guard guard(mutex_);
    return countBelow(&root_);
}

void LoadBlacklistThread::runOnce() {
    loaded_ = list_.load(path_.c_str());
    requestStop();
}
