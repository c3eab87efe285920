/*
 * Keeps the waiting peers in one list per requested file and deals them out group by group. join
 * finds or makes the file's group, adds the peer and hands the pool a rank; next takes the front
 * peer of the first servable group and moves that group to the end. waiting_ counts the peers of
 * all groups together, so whatever puts a peer into a list or takes one out must change it too.
 * save writes the slots' uploads ahead of the groups, and load feeds the entries back through add
 * in that order, so peers that held a slot come first after a restart.
 */
#include "transfer/uploadqueue.h"

#include <ctime>

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "library/localstore.h"
#include "library/safe_file.h"
#include "meta/filemeta.h"
#include "meta/serializable.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "transfer/dlpool.h"
#include "transfer/founddownload.h"
#include "transfer/download.h"
#include "transfer/peerwriters.h"
#include "transfer/transfergateway.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"

namespace {

// The shared file's "Priority" (special tag 19).
constexpr char kPriorityTag[] = "\x13";
constexpr double kMsPerHour = 3600000.0;
// Multiplied by the average number of peers served per hour, so it acts as a span of hours: a save
// holds about as many entries as would be served before the file reaches kMaxAgeSeconds (43200 s,
// 12 hours).
constexpr int kSavedPerHour = 12;

FileMeta* sharedFile(const Hash128& hash) {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? gateway->accessGateway().findSharedFile(hash) : nullptr;
}

bool downloading(const Hash128& hash) { return static_cast<bool>(FoundDownload(hash)); }

void printText(const char* key, const char* fallback) {
    zu_str text = uiText(key);
    if (text.is_empty()) text = fallback;
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
}

// An entry that can only be an empty slot's, or damage: nothing to invite.
bool phantom(const Hash128& hash, const UserMeta& peer) {
    return hash.isZero() || (peer.userHash().isZero() && peer.address() == 0);
}

}  // namespace

struct UploadQueue::Group {
    LL peers;  // UserMeta*, owned, in queue order
    int priority = 0;
    Hash128 hash;
    // Raised by add and putBack, lowered by next; add answers it as the new peer's position.
    int rank = 0;

    ~Group() {
        LLIterator it(&peers);
        while (void* p = it.next()) delete static_cast<UserMeta*>(p);
    }
};

UploadQueue::~UploadQueue() { clear(); }

UploadQueue::Group* UploadQueue::findGroup(const Hash128& hash) {
    LLIterator it(&groups_);
    while (void* g = it.next()) {
        auto* group = static_cast<Group*>(g);
        if (group->hash.equals(hash)) return group;
    }
    return nullptr;
}

UploadQueue::Group* UploadQueue::groupFor(const Hash128& hash) {
    // An existing group is answered even when its file is no longer shared or downloading. Its
    // peers stay, and next passes over them until the file is servable again.
    if (Group* group = findGroup(hash)) return group;
    if (hash.isZero()) return nullptr;
    FileMeta* shared = sharedFile(hash);
    if (!shared && !downloading(hash)) return nullptr;
    auto* group = new Group;
    group->hash = hash;
    group->priority = shared ? shared->intTag(kPriorityTag) : 0;
    // A new group can only raise the threshold; next later sets it to the priority of the group
    // whose turn it is.
    if (group->priority > threshold_) threshold_ = group->priority;
    groups_.append(group);
    return group;
}

bool UploadQueue::servable(const Group* group) { return sharedFile(group->hash) || downloading(group->hash); }

// Looks through every group, not just one file's, so a peer waits for one file at a time.
bool UploadQueue::find(const UserMeta* peer) {
    if (!peer) return false;
    LLIterator it(&groups_);
    while (void* g = it.next()) {
        LLIterator p(&static_cast<Group*>(g)->peers);
        while (void* q = p.next())
            if (static_cast<UserMeta*>(q)->sameUser(peer)) return true;
    }
    return UploadPool::instance().isUploadingTo(peer);
}

int UploadQueue::add(const UserMeta* peer, const Hash128& hash) {
    if (!peer) return kNotQueued;
    // A peer that waits already keeps its place; its position reads 0.
    if (find(peer)) return 0;
    if (waiting_ >= kMaxWaiting) return kNotQueued;
    Group* group = groupFor(hash);
    if (!group) return kNotQueued;
    group->peers.append(new UserMeta(*peer));
    ++waiting_;
    return ++group->rank;
}

void UploadQueue::putBack(const UserMeta* peer, const Hash128& hash) {
    if (!peer || find(peer) || waiting_ >= kMaxWaiting) return;
    Group* group = groupFor(hash);
    if (!group) return;
    // Ahead of the peers already waiting, so this one is the group's next. No rank is sent from
    // here.
    group->peers.prepend(new UserMeta(*peer));
    ++waiting_;
    ++group->rank;
}

void UploadQueue::join(ConnectionInterface* connection, const Hash128& hash) {
    if (!connection) return;
    // Checked before add, so that a missing file (answered) can be told from a full queue (not
    // answered). If add then refuses the peer, a group just made stays empty until next deletes
    // it.
    if (!groupFor(hash)) {
        sendNoSuchFile(connection, hash);
        return;
    }
    const int position = add(connection->userMeta(), hash);
    if (position == kNotQueued) return;
    // The groups take turns, so each place in a group costs a round of all groups: position 3 with
    // 4 groups gives rank 12. A peer that was already known has position 0 and is told rank 0.
    UploadPool::instance().queueRank(connection, static_cast<uint32_t>(position * groups_.count()));
}

void UploadQueue::setGroupPriority(const Hash128& hash, int priority) {
    // Changes neither the order of turns nor threshold_; the new value reaches threshold_ when
    // next chooses this group.
    if (Group* group = findGroup(hash)) group->priority = priority;
}

UserMeta* UploadQueue::next(Hash128* hash) {
    for (;;) {
        threshold_ = kNothingServable;
        // The first servable group: a served group goes to the end, so the
        // groups take turns.
        Group* chosen = nullptr;
        LLIterator it(&groups_);
        while (void* g = it.next()) {
            if (servable(static_cast<Group*>(g))) {
                chosen = static_cast<Group*>(g);
                break;
            }
        }
        if (!chosen) return nullptr;
        threshold_ = chosen->priority;
        if (chosen->rank > 0) --chosen->rank;
        // An empty group is deleted when its turn comes and the search starts again. Each round
        // deletes a group or returns, so the loop ends.
        if (chosen->peers.count() == 0) {
            groups_.remove(chosen);
            delete chosen;
            continue;
        }
        auto* peer = static_cast<UserMeta*>(chosen->peers.removeAt(0));
        // A peer that is served or invited by now is dropped and this call answers null, though
        // others may still wait. The turn counts all the same: the group moves to the end, *hash
        // is set, and both counters change.
        if (UploadPool::instance().isUploadingTo(peer)) {
            delete peer;
            peer = nullptr;
        }
        // With groups A, B, C, a turn for A leaves B, C, A.
        groups_.remove(chosen);
        groups_.append(chosen);
        if (hash) *hash = chosen->hash;
        --waiting_;
        ++served_;
        return peer;
    }
}

void UploadQueue::clear() {
    LLIterator it(&groups_);
    while (void* g = it.next()) delete static_cast<Group*>(g);
    groups_.clear();
    waiting_ = 0;
    served_ = 0;
}

int UploadQueue::groupSize(const Hash128& hash) {
    Group* group = findGroup(hash);
    return group ? group->peers.count() : 0;
}

int UploadQueue::groupPriority(const Hash128& hash) {
    Group* group = findGroup(hash);
    return group ? group->priority : 0;
}

bool UploadQueue::save(const char* path) {
    AppOptions* options = AppOptions::current();
    return save(path, options ? options->msSinceStart() : 0, static_cast<int64_t>(time(nullptr)));
}

bool UploadQueue::save(const char* path, int64_t msRunning, int64_t nowSeconds) {
    double hours = double(msRunning) / kMsPerHour;
    if (hours == 0) hours = 1;
    // 400 peers served in 2 hours give 400 x 12 / 2 = 2400 entries; 30 in one hour give 360, which
    // is raised to 500. A running time of 0 was set to one hour to avoid dividing by zero.
    int bound = static_cast<int>(double(served_) * kSavedPerHour / hours);
    if (bound < kMinSaved) bound = kMinSaved;

    zu_safe_file safe(path, 2 | 8);
    zu_file* out = safe.file();
    bool whole = out != nullptr;
    try {
        if (whole) {
            LL& slots = UploadPool::instance().slots();
            whole = writeU64(out, static_cast<uint64_t>(nowSeconds)) &&
                    writeU32(out, static_cast<uint32_t>(groups_.count() + 1));
            // List 0: the slots' current uploads.
            int left = bound;
            int n = slots.count() < left ? slots.count() : left;
            whole = whole && writeU32(out, static_cast<uint32_t>(n));
            for (int i = 0; whole && i < n; ++i) {
                auto* slot = static_cast<UploadSlotInterface*>(slots.get(i));
                const Hash128* h = slot->fileHash();
                // An empty slot is written as a zero hash and a blank peer and uses up one entry
                // of the bound; load skips it as a phantom.
                Hash128 fileHash = h ? *h : Hash128();
                UserMeta peer;
                slot->copyPeer(&peer);
                whole = writeBytes(out, fileHash.data, sizeof fileHash.data) && peer.toDisk(out);
            }
            left -= n;
            LLIterator it(&groups_);
            while (whole && it.hasNext()) {
                auto* group = static_cast<Group*>(it.next());
                // Earlier groups use up the bound first: with 496 left, groups of 400 and 200
                // peers get 400 and 96, and later ones 0. Their zero counts are still written,
                // because the header has promised one list per group.
                n = group->peers.count() < left ? group->peers.count() : left;
                whole = writeU32(out, static_cast<uint32_t>(n));
                for (int i = 0; whole && i < n; ++i)
                    whole = writeBytes(out, group->hash.data, sizeof group->hash.data) &&
                            static_cast<UserMeta*>(group->peers.get(i))->toDisk(out);
                left -= n;
            }
        }
    } catch (zu_err&) {
        whole = false;
    }
    // Only a whole file replaces the old one.
    if (whole) whole = safe.commit();
    if (!whole) {
        safe.discard();
        printText("UQnotSaved", "Upload Queue not saved");
    }
    return whole;
}

int UploadQueue::load(const char* path) { return load(path, static_cast<int64_t>(time(nullptr))); }

int UploadQueue::load(const char* path, int64_t nowSeconds) {
    // No saved queue yet (a first start) is nothing to report.
    if (!path || !zu_path_exists(zu_str(path))) return 0;
    zu_safe_file safe(path, 1);
    zu_file* in = safe.file();
    if (!in) {
        printText("UQnotLoaded", "Upload Queue not loaded");
        return 0;
    }
    int queued = 0;
    bool good = true;
    try {
        const int64_t saved = static_cast<int64_t>(in->read_64());
        const int64_t age = nowSeconds - saved;
        // A negative age means that the clock now reads earlier than at the save; such a file is
        // refused like an old one. At 43199 s the queue is still loaded, at 43200 s it is not.
        if (age < 0 || age >= kMaxAgeSeconds) {
            printText("UQold", "Upload Queue old. Starting Fresh");
            safe.commit();
            return 0;
        }
        const int32_t lists = static_cast<int32_t>(in->read_32());
        for (int32_t l = 0; good && l < lists; ++l) {
            const uint32_t count = in->read_32();
            for (uint32_t i = 0; good && i < count; ++i) {
                Hash128 hash;
                in->readAll(hash.data, sizeof hash.data);
                UserMeta peer;
                if (!peer.fromDisk(in)) {
                    good = false;
                    break;
                }
                if (phantom(hash, peer)) continue;
                if (add(&peer, hash) > 0) ++queued;
                // Done even when add refused the peer, so it can still serve as a source for a
                // download of the file.
                DLPool::instance().addUserMetaSource(hash, &peer, nullptr);
            }
        }
    } catch (zu_err&) {
        good = false;
    }
    if (good) {
        safe.commit();
    } else {
        // Entries read before the damage stay queued and are counted in the answer.
        safe.discard();
        printText("UQnotLoaded", "Upload Queue not loaded");
    }
    return queued;
}
