#pragma once

// One D-Bus connection (sd-bus) driven from the Qt event loop of the main
// thread, and the objects this process exports on it.
//
// Two kinds: the session bus (activation, class objects, simple clients) and a
// peer-to-peer connection over one end of a socket pair (all object calls of
// one client). Every exported object has a reference count per connection; a
// connection that closes drops all of its references at once.

#include "Unknown.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace korvel {

struct InterfaceInfo;

// Where every exported object lives: "/obj/<n>".
inline constexpr const char* kObjectPrefix = "/obj";
// The null object reference on the wire.
inline constexpr const char* kNullPath = "/";

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The user's session bus, as a bus client. Throws OleError.
    static std::shared_ptr<Connection> openSession();
    // The accepting side of a peer-to-peer connection on `fd` (taken over):
    // it is the D-Bus server of the pair and lets anonymous peers in.
    static std::shared_ptr<Connection> acceptPeer(int fd);
    // The connecting side of a peer-to-peer connection on `fd` (taken over).
    static std::shared_ptr<Connection> connectPeer(int fd);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sd_bus* bus() const { return bus_; }
    bool isPeer() const { return peer_; }
    bool isOpen() const;
    // True while this connection's handlers run (inside sd_bus_process).
    bool isProcessing() const { return processing_; }
    // This side's unique name on a bus; empty on a peer connection.
    std::string uniqueName() const;

    // Called once, from the event loop, when the connection is lost: the peer
    // went away or the bus daemon ended. The exported references are already
    // dropped when it runs.
    // Returns a token for removeOnClosed.
    size_t onClosed(std::function<void()> callback);
    void removeOnClosed(size_t token);
    // Closes the connection now (drops the references, runs onClosed).
    void close();

    // Makes the event loop look at the connection again soon. Needed after a
    // blocking call: it may have read requests that the socket will not
    // announce again.
    void rearm();
    // Processes what is pending, unless this connection is already being
    // processed further up the stack (sd-bus must not be re-entered).
    void processNow();

    // Exports `object` with every registered interface it implements and hands
    // out one reference; returns its path ("/" for a null object). The same
    // object keeps one path on a connection while it has references here.
    std::string exportObject(const ComPtr<IUnknown>& object);
    // Exports at a fixed path with explicit interfaces (class objects); not
    // reference counted, lives as long as the connection.
    void exportFixed(const std::string& path, const ComPtr<IUnknown>& object,
                     const std::vector<const InterfaceInfo*>& interfaces);
    // Drops one reference handed out for `path`; false if none was held.
    bool releaseObject(const std::string& path);
    // References held on this connection for `path` (0 when not exported).
    uint32_t exportedRefs(const std::string& path) const;
    size_t exportedCount() const { return objects_.size(); }

    // One exported object as the method handlers see it (the userdata of a
    // vtable handler).
    struct Exported {
        Connection* connection;
        std::string path;
        ComPtr<IUnknown> holder;
        std::map<std::string, void*> interfaces;
        uint32_t refs = 0;
        bool fixed = false;
    };

    // Time limit of the blocking calls made on this connection (60 s unless set).
    std::chrono::milliseconds callTimeout() const { return callTimeout_; }
    void setCallTimeout(std::chrono::milliseconds limit) { callTimeout_ = limit; }

    // Queues a no-reply Release for a reference this side holds. Releases go
    // out just before the next call on the connection, or when the event loop
    // next runs, so that the peer takes them in the same wake-up as that call
    // instead of waking once more for each.
    void sendRelease(const std::string& destination, const std::string& path);
    // Sends the queued releases; every outgoing call makes this first.
    void flushReleases();

private:
    Connection(sd_bus* bus, bool peer);
    static std::shared_ptr<Connection> fromBus(sd_bus* bus, bool peer);
    void attach();
    std::chrono::milliseconds callTimeout_{60000};
    void arm();
    void handleClosed();
    void ensureVtable(const InterfaceInfo& info);
    static int findObject(sd_bus* bus, const char* path, const char* interface, void* userdata,
                          void** found, sd_bus_error* error);
    static int enumerateObjects(sd_bus* bus, const char* prefix, void* userdata, char*** nodes,
                                sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    bool peer_ = false;
    bool processing_ = false;
    bool closed_ = false;
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    QTimer* timer_ = nullptr;
    QTimer* kick_ = nullptr;
    std::map<size_t, std::function<void()>> closedCallbacks_;
    size_t nextCallback_ = 1;

    std::map<std::string, Exported> objects_;          // by path
    std::map<const void*, std::string> pathOfObject_;  // by most-derived object
    std::set<std::string> vtables_;                    // interfaces with a fallback here
    std::vector<std::pair<std::string, std::string>> pendingReleases_;  // destination, path
    uint64_t nextId_ = 1;
};

} // namespace korvel
