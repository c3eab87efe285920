/*
 * Reads, writes, copies and prints an index entry, putting two ids in front of what Meta does for
 * the tags. Static initialization also registers the word filter with GrelmUI, through the
 * initializer of a constant.
 */
#include "serverless/service.h"

#include "app/uicallbacks.h"
#include "library/filtermaster.h"
#include "meta/report.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/string/zustring.h"

namespace {

bool filteredByWords(Service* record) { return FilterMaster::instance().matches(record); }

// The serverless UI hides results that match the word filter.
const bool kResultFilterInstalled = (GrelmUI::setResultFilter(&filteredByWords), true);

} // namespace

bool Service::toNetwork(zu_file* f) {
    if (!f) return false;
    if (serviceId.write(f) != 16 || descId.write(f) != 16) return false;
    return Meta::toNetwork(f);
}

bool Service::fromNetwork(zu_file* f) {
    if (!f) return false;
    try {
        // Both ids are read before either is stored, so a stream ending inside them leaves the
        // entry as it was. A failure in the tags comes after the ids have changed.
        Hash128 key, value;
        if (key.read(f) != 16 || value.read(f) != 16) return false;
        serviceId = key;
        descId = value;
    } catch (zu_err&) {
        return false;
    }
    return Meta::fromNetwork(f);
}

int Service::byteSize() { return Meta::byteSize() + 32; }

void Service::assign(const Service* other) {
    if (!other || other == this) return;
    copyFrom(other);
    serviceId = other->serviceId;
    descId = other->descId;
    timeStamp = other->timeStamp;
}

void Service::print() const {
    zu_str hex;
    META_PRINT("ServiceID: %s", serviceId.toHex(&hex));
    META_PRINT("DescID: %s", descId.toHex(&hex));
    printTags();
}
