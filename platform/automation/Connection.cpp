/*
 * Runs an sd-bus connection from Qt's event loop and keeps the objects exported over it alive. Two
 * socket notifiers and two timers lead to processNow(), which sends queued releases, dispatches
 * what is waiting and lets arm() set the next wake-ups. Exported objects are held in a table by
 * path, with a count of the references handed out, until the count drops to zero or the connection
 * closes. An orderly close and a lost connection both end in handleClosed(), which takes effect
 * once.
 */
#include "Connection.h"

#include "OleError.h"
#include "Remote.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace korvel {

namespace {

// Expects sd-bus's negative errno value, hence the sign change for strerror().
[[noreturn]] void fail(const std::string& what, int r)
{
    throw OleError(what + ": " + std::strerror(-r), RPC_E_DISCONNECTED);
}

// Microseconds on the monotonic clock, the same clock and unit as the deadline from
// sd_bus_get_timeout(), so arm() can subtract them.
uint64_t monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Accepts null. Without a QCoreApplication there is no event loop to carry out deleteLater(), so
// the object is deleted directly.
void dispose(QObject* object)
{
    if (!object)
        return;
    // Nothing may reach the connection any more, and the socket closes now.
    object->disconnect();
    if (auto* notifier = qobject_cast<QSocketNotifier*>(object))
        notifier->setEnabled(false);
    if (auto* timer = qobject_cast<QTimer*>(object))
        timer->stop();
    // A notifier may be the sender of the signal that got us here.
    if (QCoreApplication::instance())
        object->deleteLater();
    else
        delete object;
}

} // namespace

Connection::Connection(sd_bus* bus, bool peer) : bus_(bus), peer_(peer) {}

// The notifiers go before the bus, whose closing ends the descriptor they watch. The objects are
// let go while the bus still exists. The callbacks from onClosed() are not called here.
Connection::~Connection()
{
    dispose(readNotifier_);
    dispose(writeNotifier_);
    dispose(timer_);
    dispose(kick_);
    objects_.clear();
    if (bus_)
        sd_bus_flush_close_unref(bus_);
}

std::shared_ptr<Connection> Connection::fromBus(sd_bus* bus, bool peer)
{
    // Takes over the bus reference. The shared pointer exists before attach() runs, so if that
    // throws, the destructor releases the bus.
    std::shared_ptr<Connection> c(new Connection(bus, peer));
    c->attach();
    return c;
}

std::shared_ptr<Connection> Connection::openSession()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0)
        fail("Cannot connect to the session bus", r);
    return fromBus(bus, false);
}

namespace {

// A peer-to-peer bus on one end of a socket pair; exactly one end is the
// server, and neither end says Hello.
sd_bus* startPeer(int fd, bool server, const char* failure)
{
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    // Each later call runs only while r is not negative, so r ends up holding the first failure.
    if (r >= 0)
        r = sd_bus_set_fd(bus, fd, fd);
    if (server) {
        sd_id128_t id;
        if (r >= 0)
            r = sd_id128_randomize(&id);
        if (r >= 0)
            r = sd_bus_set_server(bus, 1, id);
        // Both ends of a socket pair carry the creator's credentials.
        if (r >= 0)
            r = sd_bus_set_anonymous(bus, 1);
    }
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        // If no bus was created, nothing else owns the descriptor and it is closed by hand.
        if (bus)
            sd_bus_unref(bus);
        else
            ::close(fd);
        fail(failure, r);
    }
    return bus;
}

} // namespace

std::shared_ptr<Connection> Connection::acceptPeer(int fd)
{
    return fromBus(startPeer(fd, true, "Cannot accept a peer connection"), true);
}

std::shared_ptr<Connection> Connection::connectPeer(int fd)
{
    return fromBus(startPeer(fd, false, "Cannot open a peer connection"), true);
}

// Creates the wake-up sources and registers what is served from the start. The other interfaces
// follow in exportObject(), when an object first needs them.
void Connection::attach()
{
    const int fd = sd_bus_get_fd(bus_);
    if (fd < 0)
        fail("No descriptor for the connection", fd);
    readNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
    writeNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Write);
    // A socket is writable nearly always, so this notifier would fire without pause; arm() turns
    // it on only while output is waiting.
    writeNotifier_->setEnabled(false);
    timer_ = new QTimer;
    timer_->setSingleShot(true);
    kick_ = new QTimer;
    kick_->setSingleShot(true);
    // A single-shot timer of zero length moves the work into the event loop and merges several
    // requests into one pass.
    kick_->setInterval(0);
    auto process = [this] { processNow(); };
    QObject::connect(readNotifier_, &QSocketNotifier::activated, process);
    QObject::connect(writeNotifier_, &QSocketNotifier::activated, process);
    QObject::connect(timer_, &QTimer::timeout, process);
    QObject::connect(kick_, &QTimer::timeout, process);
    int r = sd_bus_add_node_enumerator(bus_, nullptr, kObjectPrefix, &Connection::enumerateObjects,
                                       this);
    if (r < 0)
        fail("Cannot serve objects on the connection", r);
    ensureVtable(unknownInterfaceInfo());
    kick_->start();
}

bool Connection::isOpen() const
{
    return !closed_ && sd_bus_is_open(bus_) > 0;
}

// Empty on a peer connection, where no bus daemon assigns names.
std::string Connection::uniqueName() const
{
    const char* name = nullptr;
    if (peer_ || sd_bus_get_unique_name(bus_, &name) < 0 || !name)
        return {};
    return name;
}

// The token is what removeOnClosed() takes. A callback added after the connection has closed is
// not called, as handleClosed() does its work once.
size_t Connection::onClosed(std::function<void()> callback)
{
    const size_t token = nextCallback_++;
    closedCallbacks_.emplace(token, std::move(callback));
    return token;
}

void Connection::removeOnClosed(size_t token)
{
    closedCallbacks_.erase(token);
}

// Calling it again after the close does nothing. Outside a dispatch, queued releases are sent and
// flushed first. Inside one, the bus is only closed, and the outer processNow() finds it no longer
// open and calls handleClosed().
void Connection::close()
{
    if (closed_)
        return;
    if (processing_) {
        // Not from inside sd_bus_process: finish the current dispatch first.
        sd_bus_close(bus_);
        rearm();
        return;
    }
    flushReleases();
    sd_bus_flush(bus_);
    sd_bus_close(bus_);
    handleClosed();
}

void Connection::rearm()
{
    if (kick_ && !closed_)
        kick_->start();
}

void Connection::processNow()
{
    if (closed_)
        return;
    if (processing_) {
        // A handler runs a nested event loop: it must not see this connection
        // readable over and over. arm() listens again when the handler is done.
        readNotifier_->setEnabled(false);
        writeNotifier_->setEnabled(false);
        return;
    }
    // A handler may drop the last outside reference to this connection; this one keeps it alive
    // until the method ends.
    auto self = shared_from_this();
    flushReleases();
    processing_ = true;
    int r;
    // sd_bus_process() does one step at a time and returns a positive value while there was
    // something to do. Messages it has already read into its buffer would not wake the notifier,
    // so the loop goes on until it returns zero or an error.
    do {
        r = sd_bus_process(bus_, nullptr);
    } while (r > 0);
    processing_ = false;
    if (r < 0 || sd_bus_is_open(bus_) <= 0) {
        handleClosed();
        return;
    }
    arm();
}

// Sets the notifiers and the timer to what sd-bus now waits for. It has to follow a pass, because
// dispatching can queue output or change the next deadline.
void Connection::arm()
{
    if (closed_)
        return;
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        handleClosed();
        return;
    }
    readNotifier_->setEnabled(true);
    writeNotifier_->setEnabled(events & POLLOUT);
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        const uint64_t now = monotonicNow();
        // Rounds up to whole milliseconds: 1500 microseconds become 2 ms. Rounding down would wake
        // the loop before the deadline with nothing to do. A deadline already past gives 0, and
        // the cap on the next line keeps the value within an int.
        const uint64_t ms = until > now ? (until - now + 999) / 1000 : 0;
        timer_->start(int(std::min<uint64_t>(ms, 1u << 30)));
    } else {
        timer_->stop();
    }
}

void Connection::handleClosed()
{
    if (closed_)
        return;
    // Set before anything is released, so that a nested call from an object's destructor or a
    // callback returns at once.
    closed_ = true;
    auto self = shared_from_this();
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    timer_->stop();
    kick_->stop();
    // Drop every reference this connection's peer held, at once.
    auto dropped = std::move(objects_);
    // The tables are emptied before dropped.clear() destroys the objects, so a destructor that
    // comes back here finds no half-removed entries.
    objects_.clear();
    pathOfObject_.clear();
    dropped.clear();
    auto callbacks = std::move(closedCallbacks_);
    closedCallbacks_.clear();
    for (auto& [token, callback] : callbacks)
        callback();
}

// Registers an interface once for the whole path prefix; findObject() then decides per path
// whether it applies. sd-bus keeps a pointer to the vtable, so info has to outlive the bus.
void Connection::ensureVtable(const InterfaceInfo& info)
{
    if (vtables_.count(info.name))
        return;
    int r = sd_bus_add_fallback_vtable(bus_, nullptr, kObjectPrefix, info.name.c_str(),
                                       info.vtable.data(), &Connection::findObject, this);
    if (r < 0)
        fail("Cannot serve interface " + info.name, r);
    vtables_.insert(info.name);
}

// Tells sd-bus whether the object at a path has the interface: 0 means no, 1 means yes with the
// table entry as the handler's user data. Fixed objects are passed over because they have vtables
// of their own.
int Connection::findObject(sd_bus*, const char* path, const char* interface, void* userdata,
                           void** found, sd_bus_error*)
{
    auto* self = static_cast<Connection*>(userdata);
    auto it = self->objects_.find(path);
    if (it == self->objects_.end() || it->second.fixed)
        return 0;
    if (std::strcmp(interface, kUnknownInterface) != 0 && !it->second.interfaces.count(interface))
        return 0;
    *found = &it->second;
    return 1;
}

int Connection::enumerateObjects(sd_bus*, const char*, void* userdata, char*** nodes,
                                 sd_bus_error*)
{
    auto* self = static_cast<Connection*>(userdata);
    std::vector<const std::string*> paths;
    for (auto& [path, exported] : self->objects_)
        if (!exported.fixed)
            paths.push_back(&path);
    // sd-bus frees the array and its strings, so they come from malloc's family. The extra zeroed
    // slot ends the list: two paths take three slots.
    char** list = static_cast<char**>(calloc(paths.size() + 1, sizeof(char*)));
    if (!list)
        return -ENOMEM;
    for (size_t i = 0; i < paths.size(); ++i)
        list[i] = strdup(paths[i]->c_str());
    *nodes = list;
    return 0;
}

// Gives the path to send to the peer and counts one reference for it. Exporting the same object
// twice returns the same path with a count of 2, and two releases are then needed to let it go.
std::string Connection::exportObject(const ComPtr<IUnknown>& object)
{
    if (!object)
        return kNullPath;
    // Casting to void yields the address of the complete object, so the same object is recognised
    // through whichever base interface it arrives.
    const void* identity = dynamic_cast<const void*>(object.get());
    if (auto known = pathOfObject_.find(identity); known != pathOfObject_.end()) {
        ++objects_.at(known->second).refs;
        return known->second;
    }
    const std::string path = std::string(kObjectPrefix) + "/" + std::to_string(nextId_++);
    Exported exported{this, path, object, {}, 1, false};
    for (const InterfaceInfo* info : registeredInterfaces()) {
        if (void* p = info->cast(object.get())) {
            ensureVtable(*info);
            exported.interfaces[info->name] = p;
        }
    }
    objects_.emplace(path, std::move(exported));
    pathOfObject_[identity] = path;
    return path;
}

// Serves an object at a chosen path for as long as the connection lasts. It has no reference
// count, releaseObject() refuses it, and it is not entered in pathOfObject_, so exportObject()
// would give the same object a separate numbered path.
void Connection::exportFixed(const std::string& path, const ComPtr<IUnknown>& object,
                             const std::vector<const InterfaceInfo*>& interfaces)
{
    Exported exported{this, path, object, {}, 0, true};
    for (const InterfaceInfo* info : interfaces)
        exported.interfaces[info->name] = info->cast(object.get());
    // The entry goes into the table first because its address there is what sd-bus receives as
    // user data.
    auto [it, inserted] = objects_.insert_or_assign(path, std::move(exported));
    (void)inserted;
    for (const InterfaceInfo* info : interfaces) {
        int r = sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), info->name.c_str(),
                                         info->vtable.data(), &it->second);
        if (r < 0)
            fail("Cannot serve " + info->name + " at " + path, r);
    }
}

// Takes back one reference. False means that the path is unknown or fixed; true says only that a
// reference was counted off, not that the object is gone.
bool Connection::releaseObject(const std::string& path)
{
    auto it = objects_.find(path);
    if (it == objects_.end() || it->second.fixed || it->second.refs == 0)
        return false;
    if (--it->second.refs == 0) {
        // Let the object go only after the tables no longer name it: its
        // destructor may export or release other objects.
        ComPtr<IUnknown> holder = std::move(it->second.holder);
        pathOfObject_.erase(dynamic_cast<const void*>(holder.get()));
        objects_.erase(it);
    }
    return true;
}

// Zero stands both for an unknown path and for a fixed object.
uint32_t Connection::exportedRefs(const std::string& path) const
{
    auto it = objects_.find(path);
    return it == objects_.end() ? 0 : it->second.refs;
}

// Only queues the release; the message leaves on the next pass or in close(). This lets it be
// called in the middle of a dispatch. On a closed connection it does nothing.
void Connection::sendRelease(const std::string& destination, const std::string& path)
{
    if (!isOpen())
        return;
    pendingReleases_.emplace_back(destination, path);
    rearm();
}

void Connection::flushReleases()
{
    if (pendingReleases_.empty())
        return;
    // The queue is moved aside first, so the loop works on a list that does not change under it.
    auto releases = std::move(pendingReleases_);
    pendingReleases_.clear();
    if (!isOpen())
        return;
    for (const auto& [destination, path] : releases) {
        sd_bus_message* m = nullptr;
        // An empty destination becomes null, as a peer connection has no names to address. No
        // reply is requested, and a message that fails is skipped without stopping the rest.
        int r = sd_bus_message_new_method_call(bus_, &m,
                                               destination.empty() ? nullptr : destination.c_str(),
                                               path.c_str(), kUnknownInterface, "Release");
        if (r >= 0)
            r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0)
            sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
    }
}

} // namespace korvel
