/*
 * Divides a list of upload slots among peers and keeps them busy from a timed pass, doTask. The
 * pass ages the invitations in accepted_, runs the horde steps, ticks every slot and invites the
 * next queued peer for slots that score below the queue's threshold. A peer's part request is
 * offered to the slots first, then to the invitations, and last may put the peer in the queue.
 * hordeSlot_ and pendingHorde_ are plain pointers to members of slots_ and accepted_, so code that
 * removes a slot or an entry must clear them or pass over that member.
 */
#include "transfer/uploadpool.h"

#include "app/appui.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/ownidentity.h"
#include "transfer/dlpool.h"
#include "transfer/download.h"
#include "transfer/filesource.h"
#include "transfer/peermessages.h"
#include "transfer/peerwriters.h"
#include "transfer/protocolmanager.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "transfer/upload.h"
#include "transfer/uploadslot.h"
#include "zumin/string/zustring.h"

namespace {

// Builds the pool while this file's statics are initialized, if nothing asked for it earlier; the
// comma drops the reference and leaves true as the value.
const bool kPoolBuilt = (UploadPool::instance(), true);

// The running extremes of the slot choice.
constexpr int kNoMinimum = 9999999;
// keptScore starts here, so the first slot scoring above it becomes the kept one. The search for
// the lowest slot also tests for a null pointer and so does not depend on its start value.
constexpr int kNoMaximum = -9999999;
// The horde target with 1 to 5 slots.
constexpr int kSmallHordeTarget = 4;
constexpr int kSmallPoolSlots = 5;
// Slots per upload limit unit (bytes per ms) for the manual minimum.
constexpr int kLimitPerSlot = 5;

UploadSlot* slotAt(LL& slots, int i) { return static_cast<UploadSlot*>(slots.get(i)); }

// Two different source objects match when they share one connection. Sources without a connection
// match only if they are the same object, because a null connection is never compared as equal.
bool sameConnection(FileSourceInterface* a, FileSourceInterface* b) {
    if (a == b) return true;
    ConnectionInterface* c = a ? a->connection() : nullptr;
    return c && b && c == b->connection();
}

// Null for a source that is not a FileSource or has no download; both horde steps skip such
// sources. The pointer leads into the download and is good only as long as that lives, so use it
// at once.
const Hash128* sourceFileHash(FileSourceInterface* source) {
    auto* peerSource = dynamic_cast<FileSource*>(source);
    return peerSource && peerSource->download() ? &peerSource->download()->fileHash() : nullptr;
}

char mark(bool on) { return on ? '*' : '-'; }

}  // namespace

UploadPool& UploadPool::instance() {
    static UploadPool pool;
    return pool;
}

UploadPool::UploadPool() { addStartSlots(); }

// The lists hold plain pointers, so their contents are deleted or released here by hand. The queue
// is not saved on this path; shutdown does that.
UploadPool::~UploadPool() {
    LLIterator it(&accepted_);
    while (void* e = it.next()) delete static_cast<AcceptedEntry*>(e);
    accepted_.clear();
    dropAllPendingRanks();
    clearSlots();
}

// The list stores untyped pointers and counts nothing itself, so the pool's reference on each slot
// is taken by hand; clearSlots and setSlotCount give it back.
void UploadPool::addStartSlots() {
    for (int i = 0; i < kStartSlots; ++i) {
        auto* slot = new UploadSlot;
        slot->retain();
        slots_.append(slot);
    }
}

// Each slot leaves the list before its release, so a call back into the pool from that release
// cannot find it there. hordeSlot_ goes first because it may point to one of them.
void UploadPool::clearSlots() {
    hordeSlot_ = nullptr;
    while (slots_.count() > 0) {
        auto* slot = static_cast<UploadSlot*>(slots_.removeAt(0));
        slot->release();
    }
}

double UploadPool::currentSpeed() { return OwnIdentity::instance().currentUpRate; }

double UploadPool::peakSpeed() { return OwnIdentity::instance().peakUpRate; }

// ---------------------------------------------------------------- the pass

void UploadPool::removeEntry(AcceptedEntry* entry) {
    accepted_.remove(entry);
    // Without this the pointer would outlive the entry, and pickHordePartner, which returns while
    // it is set, would never choose another partner.
    if (entry == pendingHorde_) pendingHorde_ = nullptr;
    delete entry;
}

// An entry whose tick answers false is dropped. The index stays put then, because the next entry
// moves into the freed place.
void UploadPool::tickEntries(int elapsedMs) {
    for (int i = 0; i < accepted_.count();) {
        auto* entry = static_cast<AcceptedEntry*>(accepted_.get(i));
        if (entry->tick(elapsedMs)) {
            ++i;
            continue;
        }
        removeEntry(entry);
    }
}

int UploadPool::doTask(int elapsedMs) {
    tickEntries(elapsedMs);

    TransferPrefs& prefs = TransferPrefs::instance();
    if (prefs.hordeEnabled) {
        hordeTimer_ += elapsedMs;
        if (hordeTimer_ > kHordeMs) {
            hordeTimer_ = 0;
            // The count reaches 3 on the third horde pass, so a partner is sought every third
            // pass. The search comes before hordePass so that a newly invited partner is already
            // counted in accepted_ there.
            if (++hordePasses_ > 2) pickHordePartner();
            hordePass();
        }
    }

    // The score a waiting peer sets for the slots: a slot scoring below it is worth giving to
    // someone else, while a slot that equals it is left alone.
    int threshold = queue_.threshold();
    int invited = 0;
    double total = 0;
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        slot->tickUpload(elapsedMs);
        total += slot->speed();
        if (!(threshold > slot->score())) continue;
        // Each outstanding invitation already covers one weak slot. With 2 entries in accepted_,
        // the first two weak slots are passed over and the third invites a peer; that makes 3
        // entries, so a fourth weak slot (4 > 3) invites another.
        if (++invited <= accepted_.count()) continue;
        Hash128 hash;
        // next hands over a UserMeta that the caller must delete; null means there is no one to
        // invite.
        if (UserMeta* peer = queue_.next(&hash)) {
            accepted_.append(new AcceptedEntry(*peer, hash, nullptr));
            delete peer;
        }
        // Read again because taking a peer from the queue can change the score that the remaining
        // slots are measured against.
        threshold = queue_.threshold();
    }

    OwnIdentity& own = OwnIdentity::instance();
    own.currentUpRate = total;
    // The peak only rises here; a slower pass leaves it as it was.
    if (total > own.peakUpRate) own.peakUpRate = total;

    // A slot count of 0 in the preferences means automatic, and only then does the manager run.
    if (prefs.numSlots == 0) manager_.tick(elapsedMs);

    saveTimer_ += elapsedMs;
    if (saveTimer_ > kSaveMs) {
        saveTimer_ = 0;
        queue_.save(prefs.uploadQueuePath().c_str());
    }
    sendPendingRanks();
    return 0;
}

// Runs at the end of the pass. Each item leaves the list before the send, so a dropPendingRanks
// called during the send cannot delete it as well; its reference keeps the connection alive until
// the send is over.
void UploadPool::sendPendingRanks() {
    while (pendingRanks_.count() > 0) {
        auto* pending = static_cast<PendingRank*>(pendingRanks_.removeAt(0));
        sendQueueRank(pending->connection, pending->rank);
        pending->connection->release();
        delete pending;
    }
}

// Gives up the ranks unsent but still returns the reference each one holds.
void UploadPool::dropAllPendingRanks() {
    while (pendingRanks_.count() > 0) {
        auto* pending = static_cast<PendingRank*>(pendingRanks_.removeAt(0));
        pending->connection->release();
        delete pending;
    }
}

// Stores the rank for sendPendingRanks at the end of the pass. Every stored item holds its own
// reference on the connection, so a connection with two items is retained twice.
void UploadPool::queueRank(ConnectionInterface* connection, uint32_t rank) {
    if (!connection) return;
    // A peer repeating 0x54 within a pass would grow the list without end:
    // past kMaxPendingRanksPerConnection its newest ranks are not sent.
    int held = 0;
    LLIterator it(&pendingRanks_);
    while (void* item = it.next())
        if (static_cast<PendingRank*>(item)->connection == connection) ++held;
    if (held >= kMaxPendingRanksPerConnection) return;
    connection->retain();
    pendingRanks_.append(new PendingRank{connection, rank});
}

// Removes all of the connection's items, not just the first. With release false the connection is
// only compared by address and never called.
void UploadPool::dropPendingRanks(ConnectionInterface* connection, bool release) {
    for (int i = 0; i < pendingRanks_.count();) {
        auto* pending = static_cast<PendingRank*>(pendingRanks_.get(i));
        if (pending->connection != connection) {
            ++i;
            continue;
        }
        pendingRanks_.removeAt(i);
        if (release) pending->connection->release();
        delete pending;
    }
}

// ---------------------------------------------------------------- connection events

void UploadPool::connectionAdded(ConnectionInterface* connection) {
    // The first invitation that recognises the connection as its own takes it, and the rest are
    // not asked.
    LLIterator it(&accepted_);
    while (void* e = it.next())
        if (static_cast<AcceptedEntry*>(e)->connected(connection)) return;
}

void UploadPool::connectionRemoved(ConnectionInterface* connection) { forgetConnection(connection, false); }

void UploadPool::transferCancelled(ConnectionInterface* connection) { forgetConnection(connection, true); }

// live tells whether the connection still exists for its other users: true after a cancelled
// transfer, when references must be given back, false after a removal, when they are not. Entries
// are only marked finished here; their deletion is left to tickEntries.
void UploadPool::forgetConnection(ConnectionInterface* connection, bool live) {
    if (!connection) return;
    for (int i = 0; i < slots_.count(); ++i)
        // A lost upload lets go of the connection without a release; a
        // live connection gets that reference back.
        if (slotAt(slots_, i)->endIfConnectionLost(connection) && live) connection->release();
    dropPendingRanks(connection, live);
    LLIterator it(&accepted_);
    while (void* e = it.next())
        if (static_cast<AcceptedEntry*>(e)->markFinishedIfPeer(connection, live)) return;
}

void UploadPool::cantConnect(UserMeta* peer) {
    LLIterator it(&accepted_);
    while (void* e = it.next())
        if (static_cast<AcceptedEntry*>(e)->markFinishedIfPeer(peer)) return;
}

// ---------------------------------------------------------------- peer requests

void UploadPool::requestUpload(ConnectionInterface* connection, const Hash128& hash) {
    if (!connection) return;
    // The asking peer is also offered to the downloads as a source for the same file, before it
    // joins the queue.
    DLPool::instance().addUserMetaSource(hash, connection->userMeta(), connection);
    queue_.join(connection, hash);
}

void UploadPool::handlePartRequest(ConnectionInterface* connection, const PartRequestMsg& request) {
    if (!connection) return;
    // A running upload gets the first chance, so a peer asking for more ranges extends it instead
    // of using up an invitation.
    for (int i = 0; i < slots_.count(); ++i)
        if (slotAt(slots_, i)->takeRequest(request.hash, request.starts, request.ends, connection)) return;
    // Stays null when the message has no extra part, when there is no gateway or when no handler
    // has that name; the entries are then served with null.
    IProtocolHandler* handler = nullptr;
    if (request.hasExtra)
        if (TransferGateway* gateway = TransferGateway::current())
            handler = gateway->protocolManager().findHandler(request.handlerName.c_str());
    LLIterator it(&accepted_);
    while (void* e = it.next())
        if (static_cast<AcceptedEntry*>(e)->serve(request.hash, request.starts, request.ends, connection, handler,
                                                  request.handlerText.c_str()))
            return;
    UserMeta* peer = connection->userMeta();
    // Reached only when no slot and no invitation took the request. A peer with the flag is queued
    // and told it is out of part requests; others get no answer here.
    if (peer && peer->clientFlag()) {
        requestUpload(connection, request.hash);
        sendOutOfPartRequests(connection);
    }
}

// ---------------------------------------------------------------- uploads of a file

void UploadPool::uploadFinished(Upload* upload) {
    // Only the slot may end an upload, since it holds the reference; an upload found in no slot is
    // ignored.
    if (!upload) return;
    // uploadEnded may drop the last reference: nothing of upload after it.
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        if (slot->upload() == upload) {
            slot->uploadEnded(upload);
            return;
        }
    }
}

// Goes through all slots, because several peers can be receiving the same file at once.
void UploadPool::setUploadsPaused(const Hash128& hash, bool paused) {
    for (int i = 0; i < slots_.count(); ++i) {
        Upload* upload = slotAt(slots_, i)->upload();
        if (upload && upload->fileHash().equals(hash)) upload->setPaused(paused);
    }
}

void UploadPool::setUploadsClosed(const Hash128& hash, bool closed) {
    for (int i = 0; i < slots_.count(); ++i) {
        Upload* upload = slotAt(slots_, i)->upload();
        if (upload && upload->fileHash().equals(hash)) upload->setClosed(closed);
    }
}

// Ends the uploads through their slots, which stay in the list and can take other peers. upload
// may be gone once uploadEnded returns.
void UploadPool::cancelUploads(const Hash128& hash) {
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        Upload* upload = slot->upload();
        if (upload && upload->fileHash().equals(hash)) slot->uploadEnded(upload);
    }
}

// ---------------------------------------------------------------- slot count

void UploadPool::setSlotCount(int n) {
    TransferPrefs& prefs = TransferPrefs::instance();
    // A negative count is ignored. Zero switches to automatic and leaves the present slots as they
    // are; a positive count is manual, and the manager is reset for it.
    if (n < 0) return;
    if (n == 0) {
        prefs.numSlots = 0;
        return;
    }
    manager_.reset(false);
    int minimum = kMinimumSlots;
    const double limit = OwnIdentity::instance().maxUp();
    // A limit of 0 leaves the full kMinimumSlots in force. Otherwise a low limit lowers the
    // minimum: 12 bytes per ms gives 12 / 5 = 2 slots, and 4 gives 0, so that any positive n
    // stands.
    if (limit != 0) {
        const int byLimit = static_cast<int>(limit / kLimitPerSlot);
        minimum = byLimit < kMinimumSlots ? byLimit : kMinimumSlots;
    }
    const int count = n > minimum ? n : minimum;
    prefs.numSlots = count;
    while (slots_.count() < count) {
        auto* slot = new UploadSlot;
        slot->retain();
        slots_.append(slot);
    }
    while (slots_.count() > count) {
        UploadSlot* slot = pickSlotKeepingBest();
        // Null means that only the horde slot or the kept best slot is left to choose from;
        // without the break the loop would never end.
        if (!slot) break;
        slots_.remove(slot);
        // The interface is told while the pool's reference still keeps the slot alive, so the
        // release must stay last.
        if (TransferUI* ui = TransferUI::current()) ui->uploadSlotRemoved(slot);
        slot->release();
    }
}

// Scores are compared as whole numbers, so 3.9 and 3.2 tie and the earlier slot wins. Null when
// there is no slot besides the horde slot.
UploadSlot* UploadPool::pickLowestSlot() {
    UploadSlot* lowest = nullptr;
    int lowestScore = kNoMinimum;
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        if (slot == hordeSlot_) continue;
        const int score = static_cast<int>(slot->score());
        if (!lowest || score < lowestScore) {
            lowest = slot;
            lowestScore = score;
        }
    }
    return lowest;
}

// Finds the lowest slot in one walk while holding the best one back in kept, which is never
// returned. The horde slot is passed over, so setSlotCount cannot leave hordeSlot_ pointing to a
// released slot.
UploadSlot* UploadPool::pickSlotKeepingBest() {
    // True from five slots up: 5 > 4 and 6 > 5, but 4 slots against a target of 4 gives false, and
    // then every slot may be picked.
    bool keepBest = slots_.count() > hordeTarget();
    UploadSlot* lowest = nullptr;
    int lowestScore = kNoMinimum;
    UploadSlot* kept = nullptr;
    int keptScore = kNoMaximum;
    auto compete = [&](UploadSlot* slot, int score) {
        if (lowest && score >= lowestScore) return false;
        lowest = slot;
        lowestScore = score;
        return true;
    };
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        if (slot == hordeSlot_) continue;
        const int score = static_cast<int>(slot->score());
        // A slot with a horde source is never the one held back; it always competes for lowest, as
        // does a slot that merely equals the kept score.
        if (slot->hordeSource() || !keepBest || score <= keptScore) {
            compete(slot, score);
            continue;
        }
        UploadSlot* displaced = kept;
        const int displacedScore = keptScore;
        kept = slot;
        keptScore = score;
        // A displaced slot must compete now, as it had not done so before. For scores 3, 5, 2, 4,
        // 6: 3 is kept, 5 displaces it and 3 becomes lowest, which ends the keeping; 2 then wins,
        // while 4 and 6 lose, and 5 is never considered.
        if (displaced && compete(displaced, displacedScore)) keepBest = false;
    }
    return lowest;
}

// ---------------------------------------------------------------- horde

int UploadPool::hordeTarget() const {
    const int n = slots_.count();
    // One to five slots give 4, six give 5. No slots give -1, which makes hordePass stop at once.
    return n >= 1 && n <= kSmallPoolSlots ? kSmallHordeTarget : n - 1;
}

// entriesToo adds the invitations to the check. hordePass leaves them out because it compares the
// invited peers itself.
bool UploadPool::hordeSourceTaken(FileSourceInterface* source, bool entriesToo) {
    for (int i = 0; i < slots_.count(); ++i)
        if (FileSourceInterface* s = slotAt(slots_, i)->hordeSource())
            if (sameConnection(s, source)) return true;
    if (!entriesToo) return false;
    LLIterator it(&accepted_);
    while (void* e = it.next())
        if (FileSourceInterface* s = static_cast<AcceptedEntry*>(e)->hordeSource())
            if (sameConnection(s, source)) return true;
    return false;
}

void UploadPool::pickHordePartner() {
    // One partner invitation at a time. hordePasses_ is not reset here, so the search is tried
    // again on the very next horde pass.
    if (pendingHorde_) return;
    hordePasses_ = 0;
    // Cleared before the search, so if no source fits, no slot stays exempt from the slot choices.
    hordeSlot_ = nullptr;
    DLPool& downloads = DLPool::instance();
    while (FileSourceInterface* source = downloads.nextSource()) {
        if (hordeSourceTaken(source, true) || !source->peerNeedsFromUs()) continue;
        UserMeta* peer = source->peer();
        const Hash128* hash = sourceFileHash(source);
        if (!peer || !hash) continue;
        // A peer that is already being served needs no invitation: its slot becomes the horde slot
        // directly. Otherwise slotTaken sets hordeSlot_ once the invited peer gets a slot.
        if (UploadSlot* slot = findSlotByPeer(peer)) {
            slot->setHordeSource(source);
            hordeSlot_ = slot;
        } else {
            pendingHorde_ = new AcceptedEntry(*peer, *hash, source);
            accepted_.append(pendingHorde_);
        }
        return;
    }
}

void UploadPool::hordePass() {
    // Invitations use up the target, and one place is left out. Six slots and one invitation give
    // 5 - 1 - 1 = 3 sources.
    const int wanted = hordeTarget() - accepted_.count() - 1;
    if (wanted <= 0) return;
    LL candidates;
    DLPool::instance().bestSources(candidates, wanted);
    LLIterator it(&candidates);
    while (void* c = it.next()) {
        auto* source = static_cast<FileSourceInterface*>(c);
        if (hordeSourceTaken(source, false)) continue;
        UserMeta* peer = source->peer();
        const Hash128* hash = sourceFileHash(source);
        if (!peer || !hash) continue;
        bool invited = false;
        LLIterator e(&accepted_);
        // Compares peers, not sources, so a peer invited from the ordinary queue is not invited a
        // second time.
        while (void* entry = e.next())
            if (source->isPeer(&static_cast<AcceptedEntry*>(entry)->peer())) invited = true;
        if (invited) continue;
        if (UploadSlot* slot = findSlotByPeer(peer))
            slot->setHordeSource(source);
        else
            accepted_.append(new AcceptedEntry(*peer, *hash, source));
    }
}

void UploadPool::setHorde(bool on) {
    TransferPrefs& prefs = TransferPrefs::instance();
    // Does nothing when the setting is unchanged, so switching on twice does not repeat
    // ensureHighest.
    if (prefs.hordeEnabled == on) return;
    prefs.hordeEnabled = on;
    if (on) {
        DLPool::instance().ensureHighest();
        return;
    }
    for (int i = 0; i < slots_.count(); ++i) slotAt(slots_, i)->setHordeSource(nullptr);
    hordeSlot_ = nullptr;
}

// Looks only at sources held by slots; one that belongs to an invitation still waiting does not
// count.
bool UploadPool::isPartnerSource(FileSourceInterface* source) {
    if (!source) return false;
    for (int i = 0; i < slots_.count(); ++i)
        if (slotAt(slots_, i)->hordeSource() == source) return true;
    return false;
}

// Slots and entries hold the source as a plain pointer, so every copy must be cleared before it
// goes. The uploads and invitations themselves carry on without a horde source.
void UploadPool::forgetSource(FileSourceInterface* source) {
    if (!source) return;
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        if (slot->hordeSource() != source) continue;
        slot->setHordeSource(nullptr);
        if (slot == hordeSlot_) hordeSlot_ = nullptr;
    }
    LLIterator it(&accepted_);
    while (void* e = it.next()) {
        auto* entry = static_cast<AcceptedEntry*>(e);
        if (entry->hordeSource() == source) entry->setHordeSource(nullptr);
    }
}

bool UploadPool::isUploadingTo(const UserMeta* peer) {
    if (!peer) return false;
    if (findSlotByPeer(peer)) return true;
    LLIterator it(&accepted_);
    while (void* e = it.next()) {
        auto* entry = static_cast<AcceptedEntry*>(e);
        // A finished entry may still be in the list until the next tick, so it must not count as
        // an upload.
        if (!entry->finished() && entry->peer().sameUser(peer)) return true;
    }
    return false;
}

// Matches on the upload's peer record, not on a connection; a slot without an upload never
// matches.
UploadSlot* UploadPool::findSlotByPeer(const UserMeta* peer) {
    if (!peer) return nullptr;
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        Upload* upload = slot->upload();
        if (upload && upload->peer().sameUser(peer)) return slot;
    }
    return nullptr;
}

// Matters only for the pending partner's entry. Clearing pendingHorde_ allows later searches, and
// the zeroed count gives the new partner three horde passes before the next one.
void UploadPool::slotTaken(AcceptedEntry* entry, UploadSlot* slot) {
    if (!entry || entry != pendingHorde_) return;
    hordePasses_ = 0;
    pendingHorde_ = nullptr;
    hordeSlot_ = slot;
}

// ---------------------------------------------------------------- console, shut-down

void UploadPool::dump() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("Upload Slots:");
    for (int i = 0; i < slots_.count(); ++i) {
        UploadSlot* slot = slotAt(slots_, i);
        zu_str name;
        slot->fileName(&name);
        const char* peerName = slot->peerName();
        Upload* upload = slot->upload();
        ConnectionInterface* c = upload ? upload->connection() : nullptr;
        UserMeta* peer = c ? c->userMeta() : nullptr;
        // The three marks show, in order, a horde source, the peer's client flag and a nonzero
        // "pr" tag; the last two are '-' when the upload has no connection.
        ui->print("%d) Upload: %s to %s rank %.02f %c%c%c", i + 1, printableText(name.c_str()).c_str(),
                  peerName ? printableText(peerName).c_str() : "NULL",
                  slot->score(), mark(slot->hordeSource() != nullptr), mark(peer && peer->clientFlag()),
                  mark(peer && peer->intTag("pr") != 0));
    }
    ui->print("Waiting Uploads:");
    int n = 0;
    LLIterator it(&accepted_);
    while (void* e = it.next()) {
        auto* entry = static_cast<AcceptedEntry*>(e);
        ui->print("%d) Waiting: %s %d %c", ++n, printableText(entry->peer().displayName()).c_str(), entry->timer(),
                  entry->hordeSource() ? '*' : ' ');
    }
}

void UploadPool::shutdown() {
    // Saved first, because the clear below would otherwise leave an empty queue to write.
    queue_.save(TransferPrefs::instance().uploadQueuePath().c_str());
    clearSlots();
    // Cleared before the entries are deleted, so nothing called from their destructors can reach a
    // freed partner through it.
    pendingHorde_ = nullptr;
    while (accepted_.count() > 0) delete static_cast<AcceptedEntry*>(accepted_.removeAt(0));
    manager_.reset(false);
    queue_.clear();
    dropAllPendingRanks();
}

// Like shutdown but without saving the queue, and it ends with fresh start slots and zeroed timers
// so that the pool can run again.
void UploadPool::resetForTest() {
    clearSlots();
    pendingHorde_ = nullptr;
    while (accepted_.count() > 0) delete static_cast<AcceptedEntry*>(accepted_.removeAt(0));
    queue_.clear();
    manager_.reset(true);
    dropAllPendingRanks();
    saveTimer_ = hordeTimer_ = hordePasses_ = 0;
    addStartSlots();
}
