#include "net/ownidentity.h"

OwnIdentity& OwnIdentity::instance() {
    static OwnIdentity identity;
    return identity;
}
