/*
 * Joins one file's sources, crumb table and partial file, and leaves what depends on the
 * download's phase to a replaceable state object. A peer's block enters through dataReceived, is
 * matched to a source's connection and goes to the state; writeData stores bytes in the partial
 * file, and once no gap is left, complete switches the state and starts the thread that runs
 * finishCompletion. Peers' crumb bitmaps become one bit per crumb before they reach the table. The
 * lock does not nest, so a function that takes it must not be called while it is held; create and
 * loadMet therefore add tagged sources after releasing it.
 */
#include "transfer/download.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/application.h"
#include "app/appui.h"
#include "app/messageq.h"
#include "app/publishgateway.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/boolarray.h"
#include "meta/filemeta.h"
#include "meta/report.h"
#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "servernet/downloadsources.h"
#include "library/hashthread.h"
#include "transfer/dlpool.h"
#include "transfer/download_states.h"
#include "transfer/filesource.h"
#include "transfer/transfermessages.h"
#include "transfer/uploadpool.h"
#include "transfer/partfolder.h"
#include "transfer/partialfile.h"
#include "transfer/transferprefs.h"

namespace {

// Tags a new download drops: special id 21 ("Availability"), the private
// "vand" tag and the tag named "0".
const char kAvailabilityTag[] = "\x15";
const char kVandTag[] = "\xFE" "vand";
const char kZeroTag[] = "0";
// The record's time (seconds since 1970) the sources last offered every
// missing crumb.
const char kLastSeenCompleteTag[] = "\xFE" "Last Seen Complete";
// Saved priority (special 24) and paused flag (special 20).
const char kPriorityTag[] = "\x18";
const char kStateTag[] = "\x14";
// A handler source's text is kept under "\xFE\x01<handler name>".
constexpr unsigned char kSourceTagMarker[2] = {0xFE, 0x01};
// The longest name a download keeps (bytes), as the part folders.
constexpr size_t kMaxName = 255;
// UI strings: "Couldn't create temp file. Check temp directory in options."
// and the first source state's name (78 + code).
constexpr unsigned kCantCreateText = 18;
constexpr unsigned kSourceStateTexts = 78;

// A missing entry gives an empty string, so the result can go straight to a %s.
const char* uiString(unsigned entry) {
    const char* text = XMLStringTable::instance().get(entry);
    return text ? text : "";
}

// A string tag's text, or null for another type.
const char* stringValue(const MetaTag* tag) {
    int type = tag->type();
    // Types 0x11 to 0x20 count as text besides kString; for another type the value must not be
    // read as characters.
    if (type != MetaTag::kString && !(type > 0x10 && type <= 0x20)) return nullptr;
    return static_cast<const char*>(tag->value());
}

bool isSourceTag(const MetaTag* tag) {
    // The name must go on after the two marker bytes, so a bare marker is no source tag. The casts
    // matter where char is signed: 0xFE would otherwise compare as -2 and never match.
    const zu_str& name = tag->name();
    return name.length() > 2 && static_cast<unsigned char>(name.c_str()[0]) == kSourceTagMarker[0] &&
           static_cast<unsigned char>(name.c_str()[1]) == kSourceTagMarker[1] && stringValue(tag);
}

// A crumb bitmap of count bits from the peer's bytes (bit i in byte i / 8,
// lowest first); bits past the bytes stay clear.
void bitmapFrom(const uint8_t* bytes, unsigned n, unsigned count, BoolArray& out) {
    // Sizing to count first gives one bit per crumb whatever the peer sent. With n = 1 and count =
    // 10, bits 0 to 7 come from byte 0, and bits 8 and 9 stay clear because byte 1 is not there to
    // read.
    out.resize(count);
    for (unsigned i = 0; i < count && i / 8 < n; ++i) out.set(i, (bytes[i / 8] >> (i % 8)) & 1);
}

bool startsWithNoCase(const char* text, const char* word, const char** at) {
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (word[i] && p[i] && tolower(static_cast<unsigned char>(p[i])) == word[i]) ++i;
        if (!word[i]) {
            *at = p + i;
            return true;
        }
    }
    return false;
}

// Holds the lock for a scope, so every early return releases it. It blocks until the lock is free,
// and a second one on the same mutex in the same thread would wait for itself.
class LockHold {
public:
    explicit LockHold(zu_plain_mutex& lock) : lock_(lock) { lock_.lock(); }
    ~LockHold() { lock_.unlock(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    zu_plain_mutex& lock_;
};

} // namespace

Download::Download() : completion_(this) {}

// The completion thread has to end before the sources and the partial file go, since it works on
// them. While this destructor runs, virtual calls reach Download's own versions: progress() is
// null here, so a weight or range given back by a dying source changes nothing.
Download::~Download() {
    if (completionStarted_) completion_.stopAndWait();
    while (sources_.count() > 0) delete static_cast<FileSourceInterface*>(sources_.removeAt(0));
    if (partial_) partial_->release();
}

// ---- DownloadInterface

void Download::addSourceText(const char* text) {
    LockHold hold(lock_);
    addSourceTextLocked(text);
}

const char* Download::fileName() { return partial_ ? partial_->meta()->fileName() : nullptr; }

uint32_t Download::fileSize() { return partial_ ? partial_->size() : 0; }

uint32_t Download::crumbCount() { return partial_ ? static_cast<uint32_t>(partial_->meta()->crumbCount()) : 0; }

zu_str Download::tempFolder() { return partial_ ? partial_->tempFolder() : zu_str(); }

int Download::metaNumber() { return partial_ ? partial_->tempNumber() : 0; }

// The table ignores a bitmap that does not have one bit per crumb, so the bytes are first fitted
// to its crumb count; crumbs past the peer's bytes count as not offered.
void Download::changeWeight(const uint8_t* bitmap, unsigned bytes, int delta) {
    DLProgress* table = progress();
    if (!table || !bitmap) return;
    BoolArray bits;
    bitmapFrom(bitmap, bytes, table->crumbCount(), bits);
    table->changeWeight(bits, delta);
}

// Both bitmaps are read with the same byte count, so a crumb past it is clear in both and its
// weight stays as it is.
void Download::changeCrumbs(const uint8_t* oldBitmap, const uint8_t* newBitmap, unsigned bytes, int delta) {
    DLProgress* table = progress();
    if (!table || !oldBitmap || !newBitmap) return;
    BoolArray before, after;
    bitmapFrom(oldBitmap, bytes, table->crumbCount(), before);
    bitmapFrom(newBitmap, bytes, table->crumbCount(), after);
    table->changeCrumbs(before, after, delta);
}

void Download::releaseRange(unsigned crumb) {
    DLProgress* table = progress();
    uint32_t size = fileSize();
    if (!table || crumb >= crumbCount()) return;
    // The sum is made in 64 bits because the last crumb of a file near 4 GB passes the 32-bit
    // range: crumb 8830 starts at 4,294,912,000, and adding 486,400 would wrap. The end is then
    // cut to the file size; for 1,000,000 bytes crumb 2 covers 972,800 to 1,000,000.
    uint64_t start = uint64_t(crumb) * kCrumbSize;
    uint64_t end = std::min<uint64_t>(size, start + kCrumbSize);
    table->releaseRange(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
}

bool Download::pickBlock(const uint8_t* bitmap, unsigned bytes, uint32_t& start, uint32_t& end) {
    DLProgress* table = progress();
    if (!table || !bitmap) return false;
    BoolArray bits;
    bitmapFrom(bitmap, bytes, table->crumbCount(), bits);
    // A maxSize of 0 asks for the whole needed range, so cutting it into requests is left to the
    // caller.
    return table->pickBlock(bits, start, end, 0);
}

bool Download::pickPartRegion(uint32_t& start, uint32_t& end) {
    DLProgress* table = progress();
    return table && table->pickPartRegion(start, end);
}

// A false from the partial file means that no gap is left, which makes this the point where a
// running download turns to completion. The lock is not taken, because sources call this while an
// operation already holds it.
bool Download::writeData(zu_file* bytes, uint32_t start, uint32_t end) {
    if (!partial_) return false;
    if (partial_->write(bytes, start, end)) return true;
    complete();
    return false;
}

void Download::markCorrupt(uint32_t start, uint32_t end) {
    if (partial_) partial_->markCorrupt(start, end);
}

// Copies the gaps so that gapCount and gap see one unchanging list while blocks keep arriving.
// Call it again for newer gaps; without a partial file the list becomes empty.
void Download::gapSnapshot() {
    gapStarts_.clear();
    gapEnds_.clear();
    if (!partial_) return;
    for (const Gap& g : partial_->snapshot()) {
        gapStarts_.push_back(g.start);
        gapEnds_.push_back(g.end);
    }
}

void Download::gap(int i, uint32_t& start, uint32_t& end) {
    // An index outside the last snapshot leaves start and end as the caller set them.
    if (i < 0 || i >= gapCount()) return;
    start = gapStarts_[static_cast<size_t>(i)];
    end = gapEnds_[static_cast<size_t>(i)];
}

// ---- sources

template <typename F> void Download::eachSource(F f) {
    LLIterator it(&sources_);
    while (void* item = it.next()) f(static_cast<FileSourceInterface*>(item));
}

// Bad and gone sources stay in the list but do not use up the user's cap.
int Download::liveSourceCount() {
    int live = 0;
    eachSource([&](FileSourceInterface* s) {
        int code = s->stateCode();
        if (code != FileSourceInterface::kBad && code != FileSourceInterface::kGone) ++live;
    });
    return live;
}

// Two limits apply: the held limit counts every listed source, the setting only live ones, and a
// setting of 0 means no limit of its own. With maxSource 100 and 130 listed of which 40 are bad or
// gone, 90 are live and a new source still fits.
bool Download::atSourceCap() {
    if (sources_.count() >= kMaxSourcesHeld) return true;
    int cap = TransferPrefs::instance().maxSource.load();
    return cap != 0 && liveSourceCount() >= cap;
}

// Takes ownership of the source. The shuffle that tick marks as due is done here, on the next
// arrival, so a list that gains no source keeps its order.
void Download::addSource(FileSourceInterface* source) {
    sources_.prepend(source);
    if (shuffleDue_) {
        shuffleDue_ = false;
        sources_.shuffle();
    }
}

// Takes no text at all. Unless a subclass overrides it, a source text that is no peer link is
// dropped, and replaceByLocation leaves the old source in place.
FileSourceInterface* Download::makeHandlerSource(const char*, zu_str&) { return nullptr; }

FileSourceInterface* Download::addPeerSource(UserMeta* peer, ConnectionInterface* connection) {
    if (!peer) return nullptr;
    LockHold hold(lock_);
    if (atSourceCap()) return nullptr;
    FileSourceInterface* found = nullptr;
    eachSource([&](FileSourceInterface* s) {
        if (!found && s->isPeer(peer)) found = s;
    });
    // A peer is listed once: a repeated offer only refreshes its source. The blacklist is
    // therefore asked just for peers that are not listed yet.
    if (found) {
        found->seenAgain();
        return found;
    }
    if (!PersistedBlacklist::instance().isAllowed(peer->address())) return nullptr;
    FileSourceInterface* source = new FileSource(*peer, this, connection);
    addSource(source);
    countChange();
    return source;
}

bool Download::parseBcpLink(const char* text, UserMeta& peer) {
    const char* rest = nullptr;
    if (!text || !startsWithNoCase(text, "bcp://", &rest)) return false;
    std::string fields[4];
    int n = 0;
    for (const char* p = rest; *p && n < 4;) {
        const char* colon = strchr(p, ':');
        std::string field = colon ? std::string(p, static_cast<size_t>(colon - p)) : std::string(p);
        // Empty fields are skipped without holding a place, so a leading or doubled colon does not
        // raise the count that selects the form.
        if (!field.empty()) fields[n++] = field;
        if (!colon) break;
        p = colon + 1;
    }
    // Nothing usable after the scheme makes the text no link, and the peer record has not been
    // touched yet.
    if (n == 0) return false;
    auto port = [](const std::string& s) { return static_cast<uint16_t>(strtoul(s.c_str(), nullptr, 10)); };
    if (n >= 3) {
        peer.setUserHash(Hash128::fromHex(fields[0].c_str()));
        peer.setSecondAddress(textToIp(fields[1].c_str()));
        peer.setSecondPort(port(fields[2]));
        if (n == 4) peer.setPort(port(fields[3]));
    } else if (n == 2) {
        peer.setAddress(textToIp(fields[0].c_str()));
        peer.setPort(port(fields[1]));
    } else {
        peer.setUserHash(Hash128::fromHex(fields[0].c_str()));
        peer.setSecondAddress(0);
        peer.setSecondPort(0);
    }
    return true;
}

// The caller holds the lock. A text ends as a refreshed source, a new source or nothing, and the
// caller is not told which.
void Download::addSourceTextLocked(const char* text) {
    if (!text) return;
    // "<number>:" of at most 9 digits leads the text with its tag value.
    int value = 0;
    size_t digits = 0;
    while (digits < 10 && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > 0 && digits <= 9 && text[digits] == ':') {
        value = atoi(std::string(text, digits).c_str());
        text += digits + 1;
    }
    if (atSourceCap()) return;
    UserMeta peer;
    bool isLink = parseBcpLink(text, peer);
    if (isLink) {
        FileSourceInterface* found = nullptr;
        eachSource([&](FileSourceInterface* s) {
            if (!found && s->isPeer(&peer)) found = s;
        });
        if (found) {
            found->seenAgain();
            return;
        }
    }
    FileSourceInterface* source = nullptr;
    // A link to a blocked address ends with no source; it does not fall through to the handlers,
    // which only get texts that are no link.
    if (isLink && PersistedBlacklist::instance().isAllowed(peer.address())) {
        source = new FileSource(peer, this, nullptr);
    } else if (!isLink) {
        zu_str tagName;
        source = makeHandlerSource(text, tagName);
        if (source) {
            if (partial_ && !tagName.is_empty()) {
                zu_str name;
                name.format("%c%c%s", kSourceTagMarker[0], kSourceTagMarker[1], tagName.c_str());
                // The tag with the same text is removed before it is added, so reloading a record
                // does not pile up copies of one location.
                partial_->meta()->removeTagsWithValue(name.c_str(), text, MetaTag::kString);
                partial_->meta()->addTag(MetaTag::makeTag(MetaTag::kString, name.c_str(), text));
            }
            // A source that joins late has to follow the download's present state, or it would run
            // while the rest are paused.
            if (isPaused())
                source->pause();
            else
                source->resume();
        }
    }
    if (!source) return;
    source->setTagValue(value);
    addSource(source);
    countChange();
}

void Download::addTaggedSources(FileMeta* meta) {
    if (!meta) return;
    // The texts are copied out first because adding a source can remove and add tags in the record
    // being walked. Each addSourceText then takes the lock itself, so this must be called without
    // it.
    std::vector<std::string> texts;
    LLIterator it(meta->tags());
    while (void* item = it.next()) {
        const MetaTag* tag = static_cast<const MetaTag*>(item);
        if (isSourceTag(tag)) texts.push_back(stringValue(tag));
    }
    for (const std::string& text : texts) addSourceText(text.c_str());
}

// ---- creation and loading

PartialFile* Download::makePartialFile(int number) {
    PartialFile* partial = number == 0 ? new PartialFile(this) : new CompPartialFile(this);
    partial->retain();
    return partial;
}

bool Download::create(FileMeta* meta, const char* folder, AccessInterface* group) {
    if (!meta) return false;
    bool made = false;
    {
        LockHold hold(lock_);
        fileHash_ = meta->fileHash();
        // One safe path component before any path is built from it.
        meta->setFileName(safeFileName(meta->fileName(), kMaxName).c_str());
        meta->removeTag(kAvailabilityTag);
        meta->removeTag(kVandTag);
        meta->removeTag(kZeroTag);
        // Lets go of the reference to an earlier partial file before the pointer is replaced.
        if (partial_) partial_->release();
        partial_ = makePartialFile(TransferPrefs::instance().oldStyleParts ? 0 : 1);
        made = partial_->create(meta, folder, group);
        if (made) {
            if (TransferUI* ui = TransferUI::current()) ui->downloadChanged(this);
            partial_->save(this);
            // Nothing to fetch (a 0-byte file): it completes at once, as a
            // loaded download whose verification finds no gap.
            if (partial_->isEmpty()) complete();
        } else {
            META_PRINT("%s", uiString(kCantCreateText));
        }
    }
    if (made) addTaggedSources(meta);
    countChange();
    return made;
}

// ---- speed and last seen complete

void Download::updateSpeed(int elapsedMs) {
    // Speed is bytes per millisecond over the sample ring. Shorter calls only add up their time
    // until more than kSampleMs has passed, which also keeps the divisor above zero.
    if (!partial_) return;
    sinceSampleMs_ += elapsedMs;
    if (sinceSampleMs_ <= kSampleMs) return;
    int64_t now = partial_->transferred();
    // A transferred count that fell counts as no progress, not as a negative speed.
    int64_t d = now > sampledCount_ ? now - sampledCount_ : 0;
    double sample = d > 0 ? static_cast<double>(d) / sinceSampleMs_ : 0;
    samples_[nextSample_] = sample;
    double sum = 0;
    for (double& s : samples_) {
        // Empty slots take the current sample, so the average does not climb slowly from zero. A
        // first sample of 10 fills all six and gives 10 at once; a following 4 replaces one slot
        // and gives 54 / 6 = 9. A slot left at zero by an idle period is filled the same way by
        // the next non-zero sample.
        if (s == 0) s = sample;
        sum += s;
    }
    speed_ = sum / kSpeedSamples;
    nextSample_ = (nextSample_ + 1) % kSpeedSamples;
    sinceSampleMs_ = 0;
    sampledCount_ = now;
}

void Download::updateLastSeenComplete() {
    DLProgress* table = progress();
    bool all = table && table->allCrumbsSeen();
    // The tag is rewritten on each call while all crumbs are offered, and once more when that is
    // first found to have ended. After that the time stands still until they are all offered
    // again.
    if (!all && !lastSeenComplete_) return;
    lastSeenComplete_ = all;
    if (!partial_) return;
    int32_t now = static_cast<int32_t>(time(nullptr));
    partial_->meta()->setOrAddTag(kLastSeenCompleteTag, &now, MetaTag::kInt);
}

// ---- peer messages

void Download::dataReceived(zu_file* packet, ConnectionInterface* connection) {
    if (!packet || !connection) return;
    LockHold hold(lock_);
    // eachSource cannot stop early, so the flag keeps later sources from being asked once one has
    // claimed the connection. The other peer messages use the same pattern.
    bool ours = false;
    eachSource([&](FileSourceInterface* s) {
        if (!ours) ours = s->usesConnection(connection);
    });
    if (!ours) return;  // a block nobody here asked for
    dataArrived(packet, connection);
    countChange();
}

void Download::fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap) {
    LockHold hold(lock_);
    bool taken = false;
    eachSource([&](FileSourceInterface* s) {
        if (!taken) taken = s->fileStatusReceived(connection, bitmap);
    });
    if (taken) {
        // Runs after the source has taken the bitmap, so that the weights it changed are the ones
        // examined.
        updateLastSeenComplete();
        countChange();
    }
}

void Download::peerHasCrumb(ConnectionInterface* connection, unsigned crumb) {
    if (crumb >= crumbCount()) return;
    LockHold hold(lock_);
    bool taken = false;
    eachSource([&](FileSourceInterface* s) {
        if (!taken) taken = s->peerHasCrumb(connection, crumb);
    });
    if (taken) countChange();
}

void Download::noSuchFile(ConnectionInterface* connection) {
    LockHold hold(lock_);
    bool taken = false;
    eachSource([&](FileSourceInterface* s) {
        if (!taken) taken = s->error(connection);
    });
}

void Download::fileNameReceived(const char* name, ConnectionInterface* connection) {
    LockHold hold(lock_);
    eachSource([&](FileSourceInterface* s) { s->fileNameReceived(name, connection); });
}

void Download::peerQueueLeft(const UserMeta* peer) {
    if (!peer) return;
    LockHold hold(lock_);
    eachSource([peer](FileSourceInterface* s) { s->peerQueueLeft(peer); });
}

void Download::replaceByLocation(UserMeta* peer, const char* text) {
    if (!peer || !text) return;
    FileSourceInterface* old = nullptr;
    {
        // The peer message handler calls this holding no lock of ours.
        LockHold hold(lock_);
        // The peer's present source, if it has one, is exempt from the cap since the count does
        // not grow. It is removed only after the new source exists, so a text that no handler
        // takes costs the peer nothing.
        eachSource([&](FileSourceInterface* s) {
            if (!old && s->isPeer(peer)) old = s;
        });
        // At the cap only a replacement comes in: a peer's locations add no
        // source past it.
        if (!old && atSourceCap()) return;
        zu_str tagName;
        FileSourceInterface* source = makeHandlerSource(text, tagName);
        if (!source) return;
        if (old) sources_.remove(old);
        addSource(source);
        countChange();
    }
    delete old;
}

void Download::crumbDone(unsigned crumb) {
    DLProgress* table = progress();
    // A verified crumb weighs -1 and so does an index outside the table, so one test drops both.
    // gotCrumb sets that weight, which keeps a repeated report from being announced to the peers
    // twice.
    if (!table || table->weight(crumb) < 0) return;
    table->gotCrumb(crumb);
    eachSource([&](FileSourceInterface* s) { s->announceCrumb(crumb); });
}

// Verified crumbs weigh -1 and count as available along with the offered ones. Weights -1, 3, 0
// and 1 give 3 of 4, or 0.75.
double Download::availability() {
    DLProgress* table = progress();
    if (!table) return 0;
    unsigned count = table->crumbCount();
    if (count == 0) return 0;
    unsigned seen = 0;
    for (unsigned i = 0; i < count; ++i)
        if (table->weight(i) != 0) ++seen;
    return static_cast<double>(seen) / count;
}

void Download::printSources() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    const char* name = fileName();
    if (sources_.count() > 0) {
        ui->print("%s %d %s", XMLStringTable::instance().lookup("showUserFileStatus",
                                                                "Showing user, filename, and status for"),
                  sources_.count(), XMLStringTable::instance().lookup("sources", "sources"));
        int n = 0;
        eachSource([&](FileSourceInterface* s) {
            // Counted before the skip, so the printed numbers are places in the list and show gaps
            // where sources wait in a queue.
            ++n;
            if (s->stateCode() == FileSourceInterface::kOnQueue) return;
            const char* peer = s->peerName();
            ui->print("%d) user: %s\t\tstatus: %s speed: %.2f\n   file name: %s", n, peer && *peer ? peer : "???",
                      uiString(kSourceStateTexts + static_cast<unsigned>(s->stateCode())), s->speed(),
                      s->reportedFileName());
        });
        return;
    }
    ui->print("%s %s:", XMLStringTable::instance().lookup("noSourcesFor", "No sources for:"), name ? name : "");
    // The state's code serves directly as the entry number of its name in the string table.
    if (const char* level = XMLStringTable::instance().priorityName(priority()))
        ui->print(" %s %s\t\t%s %s", XMLStringTable::instance().lookup("status", "status:"),
                  uiString(static_cast<unsigned>(stateCode())), XMLStringTable::instance().lookup("priority", "priority:"),
                  level);
}

void Download::stop() {
    LockHold hold(lock_);
    updateLastSeenComplete();
    eachSource([](FileSourceInterface* s) { s->reportBadIfActive(); });
    if (partial_) {
        partial_->close();
        partial_->save(this);
    }
}

void Download::startCompletionThread() {
    // Waits out an earlier run, as after a completion that put the download back in the queue, so
    // that two runs never overlap.
    if (completionStarted_) completion_.stopAndWait();
    completionStarted_ = true;
    completion_.start();
}

// ---- VnlDownload

namespace {

DownloadSources* newFinder(Download* download) {
    PublishGateway* gateway = PublishGateway::current();
    return gateway ? gateway->newDownloadSources(download) : nullptr;
}

// Posts the pool's "pick the highest download again".
void postPoolMessage(MessageQMessage* message) { postMessage(message, 0); }

} // namespace

// The source timer starts full, so the first tick of any positive length already reaches the
// sources: 600 + 100 = 700 is over the limit. The first state is set without setState, so the
// paused and transferable flags keep their initial values.
VnlDownload::VnlDownload() : state_(new DLS_Queued(this)), sourceTickMs_(kSourceTickMs) {
    finder_ = newFinder(this);
}

VnlDownload::VnlDownload(const Hash128& hash) : VnlDownload() { fileHash_ = hash; }

VnlDownload::~VnlDownload() {
    // The completion thread switches the state: it ends first.
    if (completionStarted_) completion_.stopAndWait();
    // Cleared so that the base destructor does not wait for the thread a second time.
    completionStarted_ = false;
    delete state_;
    delete finder_;
}

// The caller holds the lock when other threads can reach the download. The new state and the two
// flags are in place before the old state is deleted; a state method that gets here must not touch
// its own members afterwards.
void VnlDownload::setState(DownloadState* state) {
    DownloadState* old = state_;
    state_ = state;
    paused_.store(state->savedPaused());
    transferable_.store(state->mayTransfer());
    delete old;
    countChange();
}

void VnlDownload::setSourceFinder(DownloadSources* finder) {
    // Setting the same finder again must not delete the one about to be kept.
    if (finder == finder_) return;
    delete finder_;
    finder_ = finder;
}

void VnlDownload::pauseSources() {
    eachSource([](FileSourceInterface* s) { s->pause(); });
}

void VnlDownload::resumeSources() {
    eachSource([](FileSourceInterface* s) { s->resume(); });
}

void VnlDownload::markSourcesBad() {
    eachSource([](FileSourceInterface* s) { s->markBad(); });
}

bool VnlDownload::isHighest() { return DLPool::instance().highest() == this; }

bool VnlDownload::isPaused() const { return paused_.load(); }

uint32_t VnlDownload::wantedSize() { return state_->wantedSize(); }

uint32_t VnlDownload::maxRequestSize() { return state_->maxRequestSize(); }

int VnlDownload::stateCode() {
    // Only tries the lock, so a busy download answers 0 at once. LockHold would wait, which is why
    // the unlock is done by hand.
    if (!lock_.lock(true)) return 0;
    int code = state_->code();
    lock_.unlock();
    return code;
}

// A file that fails to load still gives true and a listed download. A null record also gives true,
// but nothing is set up for it.
bool VnlDownload::loadMet(FileMeta* meta, int number) {
    if (!meta) return true;
    {
        LockHold hold(lock_);
        fileHash_ = meta->fileHash();
        if (partial_) partial_->release();
        partial_ = makePartialFile(number);
        int32_t stored = kNormal, paused = 0;
        meta->getIntTag(kPriorityTag, &stored);
        meta->getIntTag(kStateTag, &paused);
        meta->removeTag(kPriorityTag);
        meta->removeTag(kStateTag);
        // The one highest download is picked again after the load.
        setPriority(stored >= kLow && stored <= kHigh ? stored : stored == kHighest ? kHigh : kNormal);
        // The layout number chose the class in makePartialFile, so the cast holds for every number
        // other than 0.
        bool loaded = number == 0 ? partial_->load(meta) : static_cast<CompPartialFile*>(partial_)->load(meta, number);
        if (loaded) {
            // Bytes from earlier sessions become the starting point, or the first speed sample
            // would count them all as just received.
            sampledCount_ = partial_->transferred();
            if (paused != 0)
                setState(new DLS_PausedHashing(this));
            else
                setState(new DLS_Hashing(this));
            HashThread::instance().queuePartialFile(partial_);
        } else {
            setState(new DLS_ErrorLoading(this));
        }
        if (TransferUI* ui = TransferUI::current()) ui->downloadChanged(this);
    }
    addTaggedSources(partial_->meta());
    countChange();
    return true;
}

// Source ticks are batched and get the whole time gathered, not the length of this call. The state
// comes last because its tick may replace the state object.
void VnlDownload::tick(int elapsedMs) {
    LockHold hold(lock_);
    sourceTickMs_ += elapsedMs;
    if (sourceTickMs_ > kSourceTickMs) {
        shuffleMs_ += sourceTickMs_;
        if (shuffleMs_ > kShuffleMs) {
            shuffleDue_ = true;
            shuffleMs_ = 0;
        }
        LLIterator it(&sources_);
        while (void* item = it.next()) {
            auto* source = static_cast<FileSourceInterface*>(item);
            if (source->tick(sourceTickMs_)) continue;
            // Unlinked through the iterator before it is deleted, so the walk can go on; a source
            // asks for this by returning false from its tick.
            it.removeCurrent();
            delete source;
        }
        sourceTickMs_ = 0;
    }
    if (finder_) finder_->addElapsed(elapsedMs);
    state_->tick(elapsedMs);
}

void VnlDownload::pause() {
    LockHold hold(lock_);
    if (state_->pause() && isHighest()) postPoolMessage(new FigureHighestDLMQM());
}

void VnlDownload::cancel() {
    LockHold hold(lock_);
    // Read before the state acts, so the answer does not depend on what cancelling does to the
    // pool's choice.
    bool highest = isHighest();
    if (state_->cancel() && highest) postPoolMessage(new FigureHighestDLMQM());
}

void VnlDownload::resume() {
    LockHold hold(lock_);
    if (state_->resume()) postPoolMessage(new EnsureHighestDLMQM());
}

void VnlDownload::diskFull() {
    LockHold hold(lock_);
    state_->diskFull();
}

void VnlDownload::diskSpaceBack() {
    LockHold hold(lock_);
    state_->diskSpaceBack();
}

void VnlDownload::hashingFinished(bool gapsEmpty, bool hashedOk) {
    LockHold hold(lock_);
    // A hashing failure bypasses the current state and ends the download, with the done message
    // posted so that the pool hears of it.
    if (!hashedOk) {
        setState(new DLS_Done(this, DownloadState::kErrorHashing));
        postPoolMessage(new DownloadDoneMQM(this));
        return;
    }
    if (partial_) fileHash_ = partial_->meta()->fileHash();
    state_->hashingFinished(gapsEmpty);
}

bool VnlDownload::mayTransfer() { return transferable_.load(); }

bool VnlDownload::uploadAccepted(ConnectionInterface* connection) {
    LockHold hold(lock_);
    return state_->uploadAccepted(connection);
}

bool VnlDownload::peerQueuedUs(ConnectionInterface* connection) {
    LockHold hold(lock_);
    bool taken = false;
    eachSource([&](FileSourceInterface* s) {
        if (!taken) taken = s->queued(connection);
    });
    return taken;
}

void VnlDownload::queueDataReceived(ConnectionInterface* connection, int rank) {
    LockHold hold(lock_);
    eachSource([&](FileSourceInterface* s) { s->queueDataReceived(connection, rank); });
}

void VnlDownload::peerConnected(ConnectionInterface* connection) {
    LockHold hold(lock_);
    eachSource([&](FileSourceInterface* s) { s->connected(connection); });
}

void VnlDownload::peerConnectionClosed(ConnectionInterface* connection) {
    LockHold hold(lock_);
    eachSource([&](FileSourceInterface* s) { s->connectionClosed(connection); });
}

void VnlDownload::peerGone(UserMeta* peer) {
    LockHold hold(lock_);
    state_->peerGone(peer);
}

void VnlDownload::dataArrived(zu_file* packet, ConnectionInterface* connection) {
    state_->dataReceived(packet, connection);
}

// Takes no lock, since it is reached from operations that hold it. The thread starts last: the
// states and the pause on uploads must be in place before finishCompletion can run.
void VnlDownload::complete() {
    eachSource([](FileSourceInterface* s) { s->reportBad(); });
    setState(new DLS_Done(this, DownloadState::kCompleting));
    if (partial_) partial_->setState(PartialFile::kCompleting);
    UploadPool::instance().setUploadsPaused(fileHash_, true);
    startCompletionThread();
    countChange();
}

void VnlDownload::finishCompletion() {
    if (!partial_) return;
    // Runs without the lock, so the download stays reachable during the file work; the lock is
    // taken only to switch the state.
    bool done = partial_->complete();
    {
        LockHold hold(lock_);
        if (done) {
            setState(new DLS_Done(this, DownloadState::kComplete));
        } else if (partial_->state() == PartialFile::kActive) {
            // The partial file went back to active, so there is data left to fetch: the download
            // queues again and no done message is posted.
            setState(new DLS_Queued(this));
        } else {
            setState(new DLS_Done(this, DownloadState::kCorrupted));
            // From here done means that the download is over, not that it succeeded, so a
            // corrupted one is reported as well.
            done = true;
        }
    }
    countChange();
    // The message's reference is given back on the task thread; nothing
    // here touches the download after it was posted.
    if (done) postPoolMessage(new DownloadDoneMQM(this));
}
