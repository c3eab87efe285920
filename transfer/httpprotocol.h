// HttpProtocol: the built-in protocol handler that makes HTTP download
// sources for "http://" locations. Made, kept and deleted by the transfer
// UI object, which registers it with the protocol manager while the
// application loads. No data; the name and link-tag name stay null.
//
// So far it makes no source: the HTTP source comes with the transfers.
#pragma once

#include "transfer/protocolmanager.h"

class HttpProtocol : public IProtocolHandler {
public:
    HttpProtocol() = default;
    HttpProtocol(const HttpProtocol&) = delete;
    HttpProtocol& operator=(const HttpProtocol&) = delete;
    virtual ~HttpProtocol() = default;

    // Does nothing.
    void start() override {}
    // No source yet: null.
    IOtherSourceHandler* makeSource(DownloadInterface* download, const char* location) override;
};
