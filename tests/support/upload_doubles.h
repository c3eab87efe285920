// Doubles for the tests of the upload side:
//   HoldingConnection  a live connection to its peer record that keeps
//                      every frame it is sent, as a socket's send queue
//                      would, until the test delivers it (the packet's sent
//                      notification, then its deletion); counts references
//                      and the data messages (0x46) queued at most
//   DialingService     a connection service whose connect answers a set
//                      result code, or a set live connection
// Header-only; the test thread plays the task thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/filemeta.h"
#include "net/packet.h"
#include "tests/support/store_fixture.h"
#include "tests/support/stub_connections.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"
#include "zumin/file/filesystem.h"

namespace vxtest {

class HoldingConnection : public StubConnection {
public:
    static constexpr uint8_t kDataOpcode = 0x46;

    HoldingConnection(uint32_t address, uint16_t port, const char* userHashHex) {
        peer.setAddress(address);
        peer.setPort(port);
        peer.setUserHash(Hash128::fromHex(userHashHex));
        peer.setName(userHashHex);
    }
    ~HoldingConnection() { drop(); }

    void send(Packet* packet, bool) override {
        queued.push_back(packet);
        const int data = queuedData();
        if (data > mostData) mostData = data;
    }
    void retain() override { ++references; }
    void release() override { --references; }
    double outRate() override { return rate; }

    // The opcode of a kept frame.
    static int opcodeOf(Packet* p) { return p->length() > 5 ? uint8_t(p->bytes()[5]) : -1; }
    int queuedData() const {
        int n = 0;
        for (Packet* p : queued) n += opcodeOf(p) == kDataOpcode;
        return n;
    }
    // The oldest kept frame leaves: its bytes are kept, it is told it was
    // sent (a data message asks for the next block) and goes.
    bool deliverOne() {
        if (queued.empty()) return false;
        Packet* p = queued.front();
        queued.pop_front();
        delivered.push_back(std::string(p->bytes(), size_t(p->length())));
        p->onSent();
        delete p;
        return true;
    }
    void deliverAll() {
        while (deliverOne()) {
        }
    }
    // The opcodes of every frame delivered so far, then of those kept.
    std::vector<int> opcodes() {
        std::vector<int> out;
        for (const std::string& b : delivered) out.push_back(b.size() > 5 ? uint8_t(b[5]) : -1);
        for (Packet* p : queued) out.push_back(opcodeOf(p));
        return out;
    }
    void drop() {
        for (Packet* p : queued) delete p;
        queued.clear();
    }

    std::deque<Packet*> queued;
    std::vector<std::string> delivered;
    int references = 0;
    int mostData = 0;
    double rate = 0;
};

class DialingService : public StubConnectionService {
public:
    ConnectionInterface* connect(UserMeta* peer, int& result, bool, int) override {
        ++dials;
        if (live && peer && live->userMeta()->sameUser(peer)) {
            result = 0;
            return live;
        }
        result = code;
        return nullptr;
    }
    double totalOutRate() override { return outRate; }

    ConnectionInterface* live = nullptr;
    int code = 4;
    int dials = 0;
    double outRate = 0;
};

// ---- the fixture of the upload side's in-process tests


// The store with shared files on disk, a dialing service as the current
// connection service, and the process-wide upload pool as it is at start
// (two empty slots, nothing waiting), again after the test.
class UploadSideTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ConnectionService::setCurrent(&service);
        TransferUI::setCurrent(&ui);
        UploadPool::instance().resetForTest();
    }
    void TearDown() override {
        // The slots and invitations go while their connections stand.
        UploadPool::instance().resetForTest();
        peers.clear();
        ConnectionService::setCurrent(nullptr);
        StoreTest::TearDown();
    }
    // A live connection of a peer, standing until after the pool's reset.
    HoldingConnection& peerConnection(uint32_t address, const char* userHashHex) {
        peers.emplace_back(new HoldingConnection(address, 4662, userHashHex));
        return *peers.back();
    }
    // A shared file of size bytes ((i * 7 + 3) % 251), its hash made from
    // the tag; the record stands in the store.
    FileMeta* share(const std::string& name, uint32_t size, const char* hashHex) {
        std::string bytes(size, '\0');
        for (uint32_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + 3) % 251);
        const std::string file = path(name);
        write_file(file, bytes);
        contents[hashHex] = bytes;
        zu_file_info info;
        zu_stat(zu_str(file.c_str()), &info);
        FileMeta meta;
        meta.setPath(file.c_str());
        meta.setFileName(name.c_str());
        meta.setSize(size);
        meta.setDate(uint32_t(info.mtime));
        meta.setFileHash(Hash128::fromHex(hashHex));
        store.addHashedFile(&meta);
        return store.findSharedFile(meta.fileHash());
    }
    UploadPool& pool() { return UploadPool::instance(); }
    UploadSlot* slot(int i) { return static_cast<UploadSlot*>(pool().slots().get(i)); }
    AcceptedEntry* entry(int i) { return static_cast<AcceptedEntry*>(pool().acceptedEntries().get(i)); }

    DialingService service;
    std::map<std::string, std::string> contents;
    std::vector<std::unique_ptr<HoldingConnection>> peers;
};

// The u32 ranks of the 0x5C frames a connection was sent, in order.
inline std::vector<uint32_t> ranksSent(HoldingConnection& c) {
    std::vector<uint32_t> out;
    auto take = [&](const char* b, int n) {
        if (n >= 10 && uint8_t(b[5]) == 0x5C)
            out.push_back(uint32_t(uint8_t(b[6])) | uint32_t(uint8_t(b[7])) << 8 |
                          uint32_t(uint8_t(b[8])) << 16 | uint32_t(uint8_t(b[9])) << 24);
    };
    for (const std::string& d : c.delivered) take(d.data(), int(d.size()));
    for (Packet* p : c.queued) take(p->bytes(), p->length());
    return out;
}

}  // namespace vxtest
