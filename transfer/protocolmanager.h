// Protocol handlers: objects that fetch file data by a protocol other than
// the peer transfer protocol, behind versioned interfaces that each answer
// whether they support an interface name. The ProtocolManager, embedded in
// the transfer gateway, keeps the registered handlers (in registration
// order, not owned: the registering code keeps them), ticks them on the task
// thread and finds one by name. Handlers enter only by registration in code.
//
// So far the handler interface and the manager's registration, lookup and
// tick; the sources, uploads and core services come with the transfers.
//
// Threads: registration while the application loads, the rest on the task
// thread. Every call into a handler is guarded: whatever it throws is
// swallowed.
#pragma once

#include "base/list.h"
#include "base/taskthread.h"

class DownloadInterface;
class IOtherSourceHandler;
class IUploadHandler;
class UploadInterface;
class zu_str;

// The services the core offers to handlers; they come with the transfers.
class CoreInterface {
protected:
    ~CoreInterface() = default;
};

class IHandler {
public:
    // Whether the handler speaks the interface of that exact name.
    virtual bool supportsInterface(const char* name) = 0;

protected:
    ~IHandler() = default;
};

// Interface names "IProtocolHandler1.5" and "IProtocolHandler". Deleted
// only through the concrete type.
class IProtocolHandler : public IHandler {
public:
    static constexpr char kInterfaceName[] = "IProtocolHandler1.5";
    static constexpr char kOldInterfaceName[] = "IProtocolHandler";

    // Virtual operations in the system's order.
    bool supportsInterface(const char* name) override;
    // Once, at registration.
    virtual void setCore(CoreInterface* core) { (void)core; }
    // Compared by findHandler; null here.
    virtual const char* name() { return nullptr; }
    // Once, right after registration.
    virtual void start() {}
    // Every task-thread pass.
    virtual void tick(int elapsedMs) { (void)elapsedMs; }
    // A source for a location this handler understands, else null.
    virtual IOtherSourceHandler* makeSource(DownloadInterface* download, const char* location);
    // Not called by the client.
    virtual int query() { return 0; }
    virtual IUploadHandler* makeUploadHandler(UploadInterface* upload, const char* request);
    // The text added to a part request; empty here.
    virtual void requestText(DownloadInterface* download, zu_str* text);
    // The tag name under which the handler's locations are stored; null.
    virtual const char* linkTagName() { return nullptr; }

protected:
    ~IProtocolHandler() = default;
};

class ProtocolManager : public TimeSliceTask, public CoreInterface {
public:
    ProtocolManager() = default;
    ProtocolManager(const ProtocolManager&) = delete;
    ProtocolManager& operator=(const ProtocolManager&) = delete;
    ~ProtocolManager() override = default;

    // Only a handler answering "IProtocolHandler1.5": setCore, appended to
    // the list, then started. Null is ignored; a handler that throws on the
    // way is not registered.
    void registerHandler(IProtocolHandler* handler);
    // The first handler whose name equals the name ignoring ASCII case;
    // null for a null name or none.
    IProtocolHandler* findHandler(const char* name);
    // Every handler's tick in list order; always 1.
    int doTask(int elapsedMs) override;

    // IProtocolHandler*, in registration order.
    LL& handlers() { return handlers_; }

private:
    LL handlers_;
};
