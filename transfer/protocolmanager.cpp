/*
 * Registers protocol handlers, finds them by name and ticks them, catching what they throw inside
 * each loop so that one failing handler does not keep the others from their turn.
 */
#include "transfer/protocolmanager.h"

#include <cstring>
#include <strings.h>

#include "zumin/string/zustring.h"

bool IProtocolHandler::supportsInterface(const char* name) {
    return name && (std::strcmp(name, kInterfaceName) == 0 || std::strcmp(name, kOldInterfaceName) == 0);
}

IOtherSourceHandler* IProtocolHandler::makeSource(DownloadInterface*, const char*) { return nullptr; }

IUploadHandler* IProtocolHandler::makeUploadHandler(UploadInterface*, const char*) { return nullptr; }

void IProtocolHandler::requestText(DownloadInterface*, zu_str* text) {
    if (text) *text = "";
}

void ProtocolManager::registerHandler(IProtocolHandler* handler) {
    if (!handler) return;
    bool listed = false;
    try {
        // A handler that answers only to kOldInterfaceName is dropped here without notice.
        if (!handler->supportsInterface(IProtocolHandler::kInterfaceName)) return;
        handler->setCore(this);
        handlers_.append(handler);
        // Tells the catch block whether there is an entry to take back: a throw from start undoes
        // the append, one from setCore finds nothing listed.
        listed = true;
        handler->start();
    } catch (...) {
        // A handler that failed to start is never ticked nor asked.
        if (listed) handlers_.remove(handler);
    }
}

IProtocolHandler* ProtocolManager::findHandler(const char* name) {
    if (!name) return nullptr;
    LLIterator it(&handlers_);
    while (void* item = it.next()) {
        IProtocolHandler* handler = static_cast<IProtocolHandler*>(item);
        try {
            const char* own = handler->name();
            // A handler without a name is passed over, as is one whose name() throws.
            if (own && strcasecmp(own, name) == 0) return handler;
        } catch (...) {
        }
    }
    return nullptr;
}

int ProtocolManager::doTask(int elapsedMs) {
    LLIterator it(&handlers_);
    while (void* item = it.next()) {
        try {
            static_cast<IProtocolHandler*>(item)->tick(elapsedMs);
        } catch (...) {
        }
    }
    return 1;
}
