// GrelmSettings: the serverless network's settings record, one global
// object: the path of "contact.dat", and the own node (type 1, this
// client's IPv4 once known, the UDP port of option "annexPort", the node
// id, which is the own identity's user hash).
//
// Built so far: what the connection layer and the options use (the own
// address, the port and its key); changing the port at run time comes with
// the serverless socket.
//
// Threads: load and save on the main thread, setOwnIp on the task thread
// (and on the main thread while the connection options load).
#pragma once

#include <cstdint>

#include "serverless/node.h"
#include "zumin/string/zustring.h"

namespace GrelmKeys {
constexpr char kAnnexPort[] = "annexPort";  // "%d", 3000 + a random number below 10000
} // namespace GrelmKeys

class GrelmSettings {
public:
    // The port never used for the serverless socket: a drawn or stored one
    // is replaced by one new draw.
    static constexpr int kAvoidedPort = 4672;

    static GrelmSettings& instance();

    GrelmSettings() = default;
    GrelmSettings(const GrelmSettings&) = delete;
    GrelmSettings& operator=(const GrelmSettings&) = delete;

    // From the current options tree and the own identity: the contact file
    // path in the settings folder, "annexPort" (absent: 3000 + a random
    // number below 10000), the node id; own IPv4 0.
    void load();
    // "annexPort" into the current options tree.
    void save();
    // The own node's address (raw IPv4); the own link is rebuilt when the
    // gateway exists.
    void setOwnIp(uint32_t ipv4);

    const Node& ownNode() const { return ownNode_; }
    int annexPort() const { return ownNode_.port; }
    const zu_str& contactFilePath() const { return contactFilePath_; }

private:
    zu_str contactFilePath_;
    Node ownNode_;
};
