/*
 * Turns a keyword into a search id and moves the id, an optional expression and two 16-bit numbers
 * to and from a stream. The id is computed only from a keyword; copying and reading take it over
 * as it stands, so after a read it need not match the keyword.
 */
#include "serverless/servicesearch.h"

#include <cstring>

#include "base/md4.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

// The other search, or zu_err "null ss".
const ServiceSearch& existing(const ServiceSearch* other) {
    if (!other) zu_error_at("serverless/servicesearch", __LINE__)("null ss");
    return *other;
}

// Low byte first; only the low 16 bits survive, so 65537 is written as 1.
bool writeU16(zu_file* f, int v) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return f->write(bytes, 2) == 2;
}

} // namespace

ServiceSearch::ServiceSearch(const char* keyword) {
    zu_str lower(keyword);
    lower.to_lower();
    setKeyword(lower.c_str());
    md4String(&searchId, lower.c_str());
}

ServiceSearch::ServiceSearch(const ServiceSearch* other)
    : Search(existing(other)) {
    searchId = other->searchId;
    startIndex = other->startIndex;
    maximumCount = other->maximumCount;
    setKeyword(const_cast<ServiceSearch*>(other)->keyword().c_str());
}

bool ServiceSearch::write(zu_file* f) {
    if (!f) return false;
    const uint8_t flag = root() ? 1 : 0;
    bool ok = searchId.write(f) == 16 && f->write(&flag, 1) == 1;
    bool expression = !root() || Search::write(f);
    // The calls stand before ok so that both fields are attempted even after an earlier failure.
    ok = writeU16(f, startIndex) && writeU16(f, maximumCount) && ok;
    return ok && expression;
}

bool ServiceSearch::read(zu_file* f) {
    if (!f) return false;
    Hash128 id;
    f->readAll(id.data, sizeof id.data);
    searchId = id;
    // The keyword is not part of the message, so it is held across Search::read and put back
    // afterwards.
    zu_str kept(keyword());
    if (f->read_8() != 0) {
        Search::read(f);
    } else {
        // Reading from nothing is how a Search drops its tree.
        zuSelfCleaningRamFile nothing(0, 0);
        Search::read(&nothing);
    }
    setKeyword(kept.c_str());
    startIndex = f->read_16();
    maximumCount = f->read_16();
    return true;
}

// 16 for the id, 1 for the flag and 2 + 2 for the closing numbers.
int ServiceSearch::byteSize() { return 21 + Search::byteSize(); }
