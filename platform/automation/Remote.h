#pragma once

// Objects called across processes: marshalling, proxies, exporters (stubs),
// the error on the wire and class objects.
//
// On the wire
// - An interface is a D-Bus interface; a method is a D-Bus method of the same
//   name. Every exported object also has kUnknownInterface with Release().
// - An object reference is an object path on the connection that carried it
//   ("/" is the null reference). Each reference handed out counts one on the
//   exporting side; the receiver wraps it in a proxy that sends one no-reply
//   Release when its last local reference goes.
// - A Variant is a D-Bus variant: "s" text, "d" double, "i" 32-bit integer,
//   "n" boolean (-1 true; "b" is accepted too), "o" object, and for Empty a
//   variant holding the empty signature ("g" "").
// - A failing call is answered with the error named
//     Korvel.Error.E<status>.H<help context>.I<iid>.S<source>
//   (status as 8 hex digits, help context decimal, IID as 32 hex digits or
//   empty, source escaped: letters and digits kept, "_" as "__", any other
//   byte as "_" and 2 hex digits), the description as its message and the body
//   (s description, i status, s source, s iid, u help context). The name
//   carries everything because sd-bus gives a caller only an error's name and
//   message; generic clients read the body.
// - A class object for ProgID "A.B" sits at "/A/B" under the bus name "A.B"
//   with kClassObjectInterface: CreateInstance() -> o, DefaultInterface() -> s,
//   Connect(h socket) to open a peer-to-peer channel on one end of a socket
//   pair, on which the class object is offered again at the same path.
//   An instance created over the bus counts on the bus connection: a bus
//   client calls Release on it when done.

#include "Connection.h"
#include "OleError.h"
#include "Unknown.h"
#include "Variant.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

inline constexpr const char* kUnknownInterface = "Korvel.Automation.Unknown";
inline constexpr const char* kClassObjectInterface = "Korvel.Automation.ClassObject";
inline constexpr const char* kErrorPrefix = "Korvel.Error.";

// A host operation that does not answer within this limit fails.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{60000};

// An interface as exporters serve it: its D-Bus name, its vtable (ending with
// SD_BUS_VTABLE_END; handlers get a Connection::Exported* as userdata) and the
// cast from an object to it (nullptr when the object lacks it).
struct InterfaceInfo {
    std::string name;
    std::vector<sd_bus_vtable> vtable;
    void* (*cast)(IUnknown*) = nullptr;
};

// Release(), served for every exported object.
const InterfaceInfo& unknownInterfaceInfo();

// Interfaces known to this process, for exporting objects whose type is only
// known as IUnknown (a Variant's object). Registering twice is harmless.
void registerInterface(const InterfaceInfo* info);
std::vector<const InterfaceInfo*> registeredInterfaces();

// The trait every marshalled interface specializes (see server/VarkoRemote.h):
//   static const InterfaceInfo& info();
//   static ComPtr<I> proxy(std::shared_ptr<RemoteRef> ref);
template <class I>
struct Remote;

// A message being built: a call, a reply or an error body.
class Outgoing {
public:
    Outgoing(std::shared_ptr<Connection> connection, sd_bus_message* adopted);
    ~Outgoing();
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    Outgoing& operator<<(int32_t v);
    Outgoing& operator<<(double v);
    Outgoing& operator<<(VariantBool v);
    Outgoing& operator<<(const std::string& v);
    Outgoing& operator<<(const char* v) { return *this << std::string(v); }
    Outgoing& operator<<(const Variant& v);
    // Exports the object on this message's connection.
    Outgoing& operator<<(const ComPtr<IUnknown>& object);
    template <class I>
    Outgoing& operator<<(const ComPtr<I>& object)
    {
        registerInterface(&Remote<I>::info());
        return *this << ComPtr<IUnknown>(static_cast<IUnknown*>(object.get()));
    }

    sd_bus_message* message() const { return m_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<Connection> connection_;
    sd_bus_message* m_;
};

class RemoteRef;

// A message being read: a call's arguments or a reply's results. Each read
// throws OleError (type mismatch) when the next value is of another type.
class Incoming {
public:
    Incoming(std::shared_ptr<Connection> connection, sd_bus_message* m);  // takes a ref
    ~Incoming();
    Incoming(Incoming&& o) noexcept;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    int32_t int32();
    double number();
    VariantBool boolean();
    std::string text();
    Variant variant();
    std::string path();
    // A file descriptor passed in the message, duplicated for the caller.
    int fd();
    // An object reference: a proxy, or null for "/".
    template <class I>
    ComPtr<I> object()
    {
        std::shared_ptr<RemoteRef> ref = objectRef();
        return ref ? Remote<I>::proxy(std::move(ref)) : ComPtr<I>();
    }
    std::shared_ptr<RemoteRef> objectRef();

    std::string sender() const;
    sd_bus_message* message() const { return m_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    void expect(char type, const char* what);
    std::shared_ptr<Connection> connection_;
    sd_bus_message* m_;
};

// One reference to an object of another process; releases it when destroyed.
class RemoteRef {
public:
    // `counted` false for an object that hands out no references (a class
    // object): nothing is released then.
    RemoteRef(std::shared_ptr<Connection> connection, std::string destination, std::string path,
              bool counted = true);
    ~RemoteRef();
    RemoteRef(const RemoteRef&) = delete;
    RemoteRef& operator=(const RemoteRef&) = delete;

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    const std::string& destination() const { return destination_; }  // empty on a peer connection
    const std::string& path() const { return path_; }

    // Releases the reference now and waits until the other side has done so
    // (the destructor's release is not waited for). Throws OleError.
    void releaseNow();

private:
    std::shared_ptr<Connection> connection_;
    std::string destination_;
    std::string path_;
    bool counted_;
};

// What every proxy shares: the reference and the blocking call.
class ProxyBase {
public:
    explicit ProxyBase(std::shared_ptr<RemoteRef> ref) : ref_(std::move(ref)) {}
    virtual ~ProxyBase() = default;
    const std::shared_ptr<RemoteRef>& remoteRef() const { return ref_; }

    // A method call to this object, to be filled with arguments.
    Outgoing newCall(const char* interface, const char* member) const;
    // Sends it and blocks until the reply (no other call of this connection is
    // served meanwhile) or the connection's time limit. Throws OleError.
    Incoming invoke(Outgoing& call) const;
    // Sends it and waits without a time limit, running the event loop, so that
    // this process goes on serving calls meanwhile. Throws OleError.
    Incoming invokeServing(Outgoing& call) const;

    template <class... A>
    Incoming call(const char* interface, const char* member, const A&... args) const
    {
        Outgoing out = newCall(interface, member);
        ((out << args), ...);
        return invoke(out);
    }

private:
    std::shared_ptr<RemoteRef> ref_;
};

// A proxy that knows no interface (an object received in a Variant).
class UnknownProxy : public Counted<IUnknown>, public ProxyBase {
public:
    using ProxyBase::ProxyBase;
};

// The interface `I` of an object that may be a proxy: the object itself when
// it implements `I` here, else a proxy of `I` sharing the remote reference.
template <class I>
ComPtr<I> remoteQuery(const ComPtr<IUnknown>& object)
{
    if (!object)
        return {};
    if (auto* direct = dynamic_cast<I*>(object.get()))
        return ComPtr<I>(direct);
    if (auto* proxy = dynamic_cast<ProxyBase*>(object.get()))
        return Remote<I>::proxy(proxy->remoteRef());
    return {};
}

// A proxy over an object path chosen by hand (tests, benchmarks, class
// objects). `destination` is the bus name, empty on a peer connection. The
// proxy owns one reference; `counted` false for fixed objects that take none.
std::shared_ptr<RemoteRef> makeRemoteRef(const std::shared_ptr<Connection>& connection,
                                         const std::string& destination, const std::string& path,
                                         bool counted = true);

// Exports `object` as `I` (and whatever else it implements) with one
// reference; returns its path.
template <class I>
std::string exportAs(const std::shared_ptr<Connection>& connection, const ComPtr<I>& object)
{
    registerInterface(&Remote<I>::info());
    return connection->exportObject(ComPtr<IUnknown>(static_cast<IUnknown*>(object.get())));
}

// A proxy of `I` for an object path that holds one reference for this side.
template <class I>
ComPtr<I> proxyOf(const std::shared_ptr<Connection>& connection, const std::string& destination,
                  const std::string& path)
{
    return Remote<I>::proxy(makeRemoteRef(connection, destination, path));
}

// --- Serving -------------------------------------------------------------

// The exported object a vtable handler was called for, as interface `I`.
template <class I>
I* target(void* userdata)
{
    auto* exported = static_cast<Connection::Exported*>(userdata);
    auto it = exported->interfaces.find(Remote<I>::info().name);
    return it == exported->interfaces.end() ? nullptr : static_cast<I*>(it->second);
}

// Runs `body(in, out)` for a call and sends the reply it filled; an exception
// becomes the error reply (OleError as it is, others as E_UNEXPECTED).
int serveCall(sd_bus_message* m, void* userdata,
              const std::function<void(Incoming& in, Outgoing& out)>& body);

// Keeps a call to answer it later: `body` runs from the event loop, after the
// handler has returned, and its reply (or error) is sent then. The exported
// object is kept alive until it has run.
int serveLater(sd_bus_message* m, void* userdata,
               std::function<void(Incoming& in, Outgoing& out)> body);

// Sends an error reply for `call`.
void replyError(const std::shared_ptr<Connection>& connection, sd_bus_message* call,
                const OleError& error);

// The D-Bus error name and the error back from it; foreign D-Bus errors map
// to E_FAIL (RPC_E_TIMEOUT, RPC_E_DISCONNECTED for their kinds).
std::string errorName(const OleError& error);
OleError errorFromBus(const std::string& name, const std::string& message);

// --- Class objects ---------------------------------------------------------

// "/A/B" for ProgID "A.B".
std::string classObjectPath(const std::string& progId);

// The class object of a creatable class: multiple use, one process serves
// every creation request of every client.
class ClassObject {
public:
    using Factory = std::function<ComPtr<IUnknown>()>;
    ClassObject(std::string progId, std::string defaultInterface, Factory create);
    ~ClassObject();

    // Exports the class object on the session bus without taking the name
    // (registered suspended).
    void registerOn(const std::shared_ptr<Connection>& session);
    // Takes the well-known name: from now on clients reach the server.
    // Throws OleError when the name is taken or the bus refuses.
    void resume();
    // Gives the name back and closes every peer connection.
    void revoke();

    const std::string& progId() const { return progId_; }
    size_t peerCount() const { return peers_.size(); }

private:
    struct Impl;
    std::string progId_;
    std::string defaultInterface_;
    Factory create_;
    std::shared_ptr<Connection> session_;
    std::vector<std::shared_ptr<Connection>> peers_;
    ComPtr<IUnknown> object_;
    friend struct ClassObjectAccess;
};

// The client side: opens a peer-to-peer channel to the server of `progId`
// (activating it through the bus when needed). Throws OleError.
std::shared_ptr<Connection> connectToClass(const std::shared_ptr<Connection>& session,
                                           const std::string& progId);

// Creates an instance through a class object reachable on `connection`
// (`destination` empty on a peer channel). Returns its reference and the
// name of its default interface. Throws OleError.
std::pair<std::shared_ptr<RemoteRef>, std::string> createInstance(
    const std::shared_ptr<Connection>& connection, const std::string& destination,
    const std::string& progId);

} // namespace korvel
