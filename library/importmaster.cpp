/*
 * Supplies the shared instance and import hooks that accept every record unchanged.
 */
#include "library/importmaster.h"

ImportMaster& ImportMaster::instance() {
    static ImportMaster master;
    return master;
}

bool ImportMaster::import(FileMeta*) { return true; }

bool ImportMaster::importWithPlugins(FileMeta*) { return true; }
