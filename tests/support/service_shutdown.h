// For tests that build the client application without running it: the
// connection service lets its socket pool go in shutdown, which only the
// application's stop runs, so the test shuts the service down itself when
// this guard goes (before the application, declared after it). Header-only:
// only tests that link the app layer use it.
#pragma once

#include "app/client/vandrelapp.h"
#include "net/connectionservice.h"
#include "net/hvconnectionservice.h"

namespace vxtest {

class ServiceShutdown {
public:
    explicit ServiceShutdown(VandrelApp& app) : app_(app) {}
    ~ServiceShutdown() {
        if (ConnectionService* service = app_.connectionService()) service->shutdown();
    }
    ServiceShutdown(const ServiceShutdown&) = delete;
    ServiceShutdown& operator=(const ServiceShutdown&) = delete;

private:
    VandrelApp& app_;
};

} // namespace vxtest
