#include "meta/localcontroltags.h"

#include <cstdint>

#include "base/list.h"
#include "meta/meta.h"
#include "meta/tag.h"

namespace {

constexpr const char* kNames[] = {"dd", "ain", "tempFileName"};
// Part trans, tempFileName, upload Priority, state, Priority: written only
// when saving.
constexpr int kSaveOnlyIds[] = {8, 18, 19, 20, 24};
constexpr const char kPartSuffix[] = "mod";
constexpr uint8_t kGapStart = 9;
constexpr uint8_t kGapEnd = 10;

bool isSaveOnlyId(int id) {
    for (int saveOnly : kSaveOnlyIds)
        if (id == saveOnly) return true;
    return false;
}

// "<digits>mod": the saved state of one part ("3mod").
bool isPartName(const char* raw) {
    const char* p = raw;
    while (*p >= '0' && *p <= '9') ++p;
    return p != raw && zu_strcmp(p, kPartSuffix) == 0;
}

bool steersLocally(const MetaTag& tag) {
    const zu_str& name = tag.name();
    const char* raw = name.c_str();
    for (const char* local : kNames)
        if (zu_strcmp(raw, local) == 0) return true;
    const auto first = static_cast<uint8_t>(raw[0]);
    if (first == kGapStart || first == kGapEnd || first == MetaTag::kMarkerPrivate) return true;
    if (isSaveOnlyId(tag.specialId()) || isPartName(raw)) return true;
    // A one-byte name is the special id itself, however the tag was read.
    return name.length() == 1 && isSaveOnlyId(first);
}

} // namespace

void stripLocalControlTags(Meta* record) {
    if (!record) return;
    LLIterator it(record->tags());
    while (void* item = it.next()) {
        auto* tag = static_cast<MetaTag*>(item);
        if (!steersLocally(*tag)) continue;
        it.removeCurrent();
        delete tag;
    }
}
