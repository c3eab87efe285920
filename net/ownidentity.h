// OwnIdentity: this client's own peer record (sent in every hello) and its
// connection options, kept in "pref.xml":
//   "ConSvcOpt_You"  the record's network form as upper-case hex, without
//                    the "pr" tag
//   "maxCon"         maximum connections, "%d", 45
//   "maxDown"        download limit, "%.20f" (read as a float), 0
//   "maxUp"          upload limit, the same, 0
//   "lineDown"       line speed, the same, 0
// and the process-wide traffic figures: the current rates the transfer
// pools write and the peak estimates the socket pool keeps.
//
// The user hash identifies this client to its friends, so a new one comes
// from the strong random source, never from the seeded generator. A stored
// record keeps its hash and name across restarts, never its address or
// "Port" tag: the address is learnt again each run.
//
// Limits and rates are bytes per millisecond (kilobytes per second counted
// in 1000 bytes); 0 is no limit. A slow upload caps the download (ratio
// rule, see setMaxUp). A limit stored in a form that is not a finite number,
// or below 0, counts as absent, as does a stored "maxCon" below 1.
//
// One process-wide instance, from before the application starts to exit.
// Threads: load and save run on the main thread (start-up, shut-down), the
// rest on the task thread; the console and the front end read the plain
// doubles without a lock.
#pragma once

#include <cstdint>
#include <memory>

#include "meta/usermeta.h"

class XMLNode;

namespace ConnectionKeys {
constexpr char kConSvcOptYou[] = "ConSvcOpt_You";
constexpr char kMaxCon[] = "maxCon";
constexpr char kMaxDown[] = "maxDown";
constexpr char kMaxUp[] = "maxUp";
constexpr char kLineDown[] = "lineDown";
constexpr char kDoorPort[] = "doorPort";            // "%d", 4662 (the concrete service)
constexpr char kMaxConnecting[] = "maxConnecting";  // "%d", 0 (the concrete service)
} // namespace ConnectionKeys

class OwnIdentity {
public:
    static constexpr int32_t kDefaultMaxCon = 45;
    // setMaxUp takes a value above this as 0 (unlimited).
    static constexpr double kMaxLimit = 999999;
    // The integer tag set to 1 while the record is in memory.
    static constexpr char kInMemoryTag[] = "pr";

    static OwnIdentity& instance();

    // Empty record, 45 connections, every limit and figure 0.
    OwnIdentity();
    OwnIdentity(const OwnIdentity&) = delete;
    OwnIdentity& operator=(const OwnIdentity&) = delete;

    // The keys above from the tree (null: none). The stored record is kept
    // when it reads and has a name and a user hash; otherwise a new user
    // hash is drawn and, without a name, a new name of 5 letters from 'a'
    // to 'y'. Raises zu_err when the strong random source fails.
    void load(const XMLNode* options);
    // The keys above into the tree; nothing for null.
    void save(XMLNode* options);

    // A non-zero address, or any while none is known, becomes the record's
    // address and is handed to the serverless settings.
    void setIp(uint32_t ipv4);

    double maxDown() const { return maxDown_; }
    // Ratio rule with the current upload limit u: when 0 < u < 20 and
    // limit is 0 or above f(u) x u, the limit becomes f(u) x u, where f(u)
    // is 3 below 5, 4 below 10, 5 below 20. A negative, NaN or infinite
    // limit changes nothing and answers false (a budget cannot be made from
    // it); every other value answers true.
    bool setMaxDown(double limit);
    double maxUp() const { return *upCell_ - kUpOffset; }
    // A value above 999999 becomes 0. With the ratio rule for the new
    // value, a download limit of 0 or above f(limit) x limit is lowered to
    // f(limit) x limit. Then the upload limit is set. A negative, NaN or
    // infinite limit changes nothing and answers false.
    bool setMaxUp(double limit);

    // The record the hello sends; whatever uses the own identity as a peer
    // record uses this one.
    UserMeta& identity() { return identity_; }
    const UserMeta& identity() const { return identity_; }

    // Written by the transfer pools, read by the socket pool.
    double currentUpRate = 0;
    double currentDownRate = 0;
    // Written by the socket pool, raised by the transfer pools.
    double peakUpRate = 0;
    double peakDownRate = 0;
    // The line speed ("lineDown").
    double lineDown = 0;
    int32_t maxCon = kDefaultMaxCon;

private:
    // The upload limit lives in a cell of its own holding limit +
    // kUpOffset. The offset is 0: any other value would round the limit
    // on its way in and out.
    static constexpr double kUpOffset = 0;

    UserMeta identity_;
    double maxDown_ = 0;
    std::unique_ptr<double> upCell_;
};
