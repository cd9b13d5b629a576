/*
 * Marshals automation calls over sd-bus in both directions. A client's proxy builds an Outgoing
 * message, sends it through invoke or invokeServing, and reads the reply through an Incoming. On
 * the serving side runBody gives a method body the same two types and turns a thrown exception
 * into a D-Bus error, whose name carries the error's fields so that errorFromBus can rebuild the
 * OleError. An object written to a message is exported on that connection with one counted
 * reference, and the receiver's RemoteRef gives it back with Release. A ClassObject first appears
 * on the session bus, and its Connect method moves a client to a private socket pair where the
 * same class object is exported again.
 */
#include "Remote.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvel {

namespace {

// The list is created on first use, so an interface may register itself during static
// initialisation, whatever the order of the source files.
std::vector<const InterfaceInfo*>& registry()
{
    static std::vector<const InterfaceInfo*> list;
    return list;
}

// `r` is an sd-bus result, where a negative value is a negated errno. Zero and positive results
// pass, so a caller that must tell "nothing left" from "read" has to peek first, as expect does.
void check(int r, const char* what)
{
    if (r < 0)
        throw OleError(std::string("Cannot marshal ") + what + ": " + std::strerror(-r), E_FAIL);
}

[[noreturn]] void mismatch(const std::string& what)
{
    throw OleError("Type mismatch: " + what, DISP_E_TYPEMISMATCH);
}

std::string hex8(uint32_t v)
{
    // Eight digits and the terminating zero.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

bool isAlnum(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Makes any byte string fit for a D-Bus name element, which allows only letters, digits and '_'.
// '_' is the escape sign and is doubled, and other bytes become '_' and two upper-case hex digits:
// "Calc.App_1" gives "Calc_2EApp__1". No dot survives, which errorFromBus needs to split a name at
// its dots.
std::string escapeElement(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isAlnum(c)) {
            out += char(c);
        } else if (c == '_') {
            out += "__";
        } else {
            out += '_';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The inverse of escapeElement. It also takes names that escapeElement did not write: a '_' that
// starts no valid escape is kept as it is, and lower-case hex digits are accepted.
std::string unescapeElement(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            // The order of the branches matters: "__" has to be recognised before the hex form is
            // tried.
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '_') {
            out += '_';
            ++i;
        } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "{8D1AFC63-603C-11D3-9632-000021C6D845}" <-> "8D1AFC63603C11D39632000021C6D845"
std::string compactIid(const std::string& iid)
{
    std::string hex;
    for (char c : iid)
        if (c != '{' && c != '}' && c != '-')
            hex += char(std::toupper(static_cast<unsigned char>(c)));
    // Only an id that leaves exactly 32 hex digits is shortened. Anything else is escaped from the
    // original text, punctuation included, so that expandIid can restore it.
    bool allHex = hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
                      return hexValue(c) >= 0;
                  });
    return allHex ? hex : escapeElement(iid);
}

std::string expandIid(const std::string& element)
{
    bool allHex = element.size() == 32 && std::all_of(element.begin(), element.end(), [](char c) {
                      return hexValue(c) >= 0;
                  });
    // Must use the same test as compactIid, because the length and the digits alone tell which of
    // the two forms was written. A shortened id comes back in upper case and with braces, whatever
    // its first spelling.
    if (!allHex)
        return unescapeElement(element);
    // The groups have 8, 4, 4, 4 and 12 digits, so they start at 0, 8, 12, 16 and 20.
    return "{" + element.substr(0, 8) + "-" + element.substr(8, 4) + "-" + element.substr(12, 4) +
           "-" + element.substr(16, 4) + "-" + element.substr(20) + "}";
}

bool endsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int releaseHandler(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // Dropping the last reference may remove the entry `exported` points to, so the path is copied
    // and the connection held before releaseObject runs. `exported` must not be used after that
    // call.
    auto* exported = static_cast<Connection::Exported*>(userdata);
    Connection* connection = exported->connection;
    const std::string path = exported->path;
    auto keep = connection->shared_from_this();
    if (!connection->releaseObject(path)) {
        replyError(keep, m,
                   OleError("No reference to " + path + " is held on this connection", E_FAIL));
        // A positive result tells sd-bus that the message is handled. The error has already been
        // answered, so it is not reported a second time through a negative result.
        return 1;
    }
    // A no-reply Release (what proxies send) gets no answer from this.
    sd_bus_reply_method_return(m, nullptr);
    return 1;
}

} // namespace

const InterfaceInfo& unknownInterfaceInfo()
{
    // sd-bus keeps using a vtable after it is added, so the table is static and is never destroyed
    // while a connection can still dispatch through it.
    static const InterfaceInfo info{
        kUnknownInterface,
        {SD_BUS_VTABLE_START(0),
         SD_BUS_METHOD("Release", "", "", releaseHandler, SD_BUS_VTABLE_UNPRIVILEGED),
         SD_BUS_VTABLE_END},
        [](IUnknown* u) -> void* { return u; }};
    return info;
}

// Keeps the pointer, not a copy, so `info` must live as long as the process uses the registry.
// Registering the same address again changes nothing; entries are not compared by name.
void registerInterface(const InterfaceInfo* info)
{
    auto& list = registry();
    if (std::find(list.begin(), list.end(), info) == list.end())
        list.push_back(info);
}

std::vector<const InterfaceInfo*> registeredInterfaces()
{
    return registry();
}

// --- Outgoing ----------------------------------------------------------------

Outgoing::Outgoing(std::shared_ptr<Connection> connection, sd_bus_message* adopted)
    : connection_(std::move(connection)), m_(adopted)
{
}

// Gives back the message reference that the constructor took over from its caller. A null message
// stands for a reply nobody waits for, and the << operators then do nothing, so a method body can
// write its results without asking.
Outgoing::~Outgoing()
{
    if (m_)
        sd_bus_message_unref(m_);
}

Outgoing& Outgoing::operator<<(int32_t v)
{
    if (m_)
        check(sd_bus_message_append_basic(m_, 'i', &v), "an integer");
    return *this;
}

Outgoing& Outgoing::operator<<(double v)
{
    if (m_)
        check(sd_bus_message_append_basic(m_, 'd', &v), "a number");
    return *this;
}

// Travels as a 16-bit integer ('n') instead of the D-Bus type 'b'. Incoming::boolean accepts both.
Outgoing& Outgoing::operator<<(VariantBool v)
{
    if (m_)
        check(sd_bus_message_append_basic(m_, 'n', &v), "a boolean");
    return *this;
}

Outgoing& Outgoing::operator<<(const std::string& v)
{
    if (m_)
        check(sd_bus_message_append_basic(m_, 's', v.c_str()), "a text");
    return *this;
}

Outgoing& Outgoing::operator<<(const ComPtr<IUnknown>& object)
{
    // Has to come before the export: exportObject counts a reference for the receiver, and without
    // a message nobody would ever learn the path and release it.
    if (!m_)
        return *this;
    const std::string path = connection_->exportObject(object);
    check(sd_bus_message_append_basic(m_, 'o', path.c_str()), "an object reference");
    return *this;
}

// The D-Bus type inside the variant carries the kind, and Incoming::variant chooses by it. The
// signature given to `open` must therefore match what the nested << appends, or sd-bus refuses the
// value.
Outgoing& Outgoing::operator<<(const Variant& v)
{
    if (!m_)
        return *this;
    auto open = [&](const char* sig) { check(sd_bus_message_open_container(m_, 'v', sig), "a variant"); };
    switch (v.kind()) {
    case Variant::Kind::Empty:
        // D-Bus has no empty variant, so an empty signature value ('g') marks it. No other kind
        // uses 'g', which keeps it distinct from an empty text.
        open("g");
        check(sd_bus_message_append_basic(m_, 'g', ""), "an empty variant");
        break;
    case Variant::Kind::Text:
        open("s");
        *this << v.text();
        break;
    case Variant::Kind::Double:
        open("d");
        *this << v.toDouble();
        break;
    case Variant::Kind::Int32:
        open("i");
        *this << v.toInt32();
        break;
    case Variant::Kind::Bool:
        open("n");
        *this << v.toBool();
        break;
    case Variant::Kind::Object:
        // The nested << exports the object, so an object in a variant also costs one counted
        // reference on this connection.
        open("o");
        *this << v.object();
        break;
    }
    check(sd_bus_message_close_container(m_), "a variant");
    return *this;
}

// --- Incoming ----------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<Connection> connection, sd_bus_message* m)
    : connection_(std::move(connection)), m_(sd_bus_message_ref(m))
{
}

// Drops the reference the constructor added. Callers keep their own, which is why invoke unrefs
// the reply right after handing it over. `m_` is null once the object has been moved from.
Incoming::~Incoming()
{
    if (m_)
        sd_bus_message_unref(m_);
}

Incoming::Incoming(Incoming&& o) noexcept
    : connection_(std::move(o.connection_)), m_(std::exchange(o.m_, nullptr))
{
}

// Looks at the next value without consuming it, so that a wrong type is reported as a type
// mismatch instead of a general read failure. A peek that fails is reported like the end of the
// message.
void Incoming::expect(char type, const char* what)
{
    char t = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m_, &t, &contents);
    if (r <= 0)
        mismatch(std::string(what) + " expected, the message has no more values");
    if (t != type)
        mismatch(std::string(what) + " expected, got D-Bus type '" + t + "'");
}

int32_t Incoming::int32()
{
    expect('i', "integer");
    int32_t v = 0;
    check(sd_bus_message_read_basic(m_, 'i', &v), "an integer");
    return v;
}

double Incoming::number()
{
    expect('d', "number");
    double v = 0;
    check(sd_bus_message_read_basic(m_, 'd', &v), "a number");
    return v;
}

VariantBool Incoming::boolean()
{
    char t = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m_, &t, &contents) > 0 && t == 'b') {
        // sd-bus stores a 'b' through a pointer to int, so a bool or a 16-bit variable here would
        // be overrun.
        int b = 0;
        check(sd_bus_message_read_basic(m_, 'b', &b), "a boolean");
        return b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    expect('n', "boolean");
    int16_t v = 0;
    check(sd_bus_message_read_basic(m_, 'n', &v), "a boolean");
    return v;
}

std::string Incoming::text()
{
    expect('s', "text");
    // The text belongs to the message, so it is copied into the result before the message can go
    // away.
    const char* v = nullptr;
    check(sd_bus_message_read_basic(m_, 's', &v), "a text");
    return v ? v : "";
}

std::string Incoming::path()
{
    expect('o', "object reference");
    const char* v = nullptr;
    check(sd_bus_message_read_basic(m_, 'o', &v), "an object reference");
    return v ? v : kNullPath;
}

// The caller owns the returned descriptor and must close it or pass it on.
int Incoming::fd()
{
    expect('h', "socket");
    int v = -1;
    check(sd_bus_message_read_basic(m_, 'h', &v), "a socket");
    // The descriptor read from the message belongs to the message and is closed with it, hence the
    // duplicate. It is numbered 3 or higher to stay clear of the standard streams, and is not
    // inherited by programs started later.
    const int copy = fcntl(v, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        throw OleError(std::string("Cannot take over the socket: ") + std::strerror(errno), E_FAIL);
    return copy;
}

std::shared_ptr<RemoteRef> Incoming::objectRef()
{
    const std::string p = path();
    if (p == kNullPath)
        return nullptr;
    // Release has to reach the process that exported the object. On a bus that is the sender of
    // this message; a peer connection has no names, and newCall turns the empty destination into
    // none.
    return std::make_shared<RemoteRef>(connection_, connection_->isPeer() ? "" : sender(), p);
}

Variant Incoming::variant()
{
    char t = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m_, &t, &contents) <= 0 || t != 'v')
        mismatch("variant expected");
    // For a variant, `contents` is the signature of the value inside, and sd-bus wants it again to
    // enter the container.
    check(sd_bus_message_enter_container(m_, 'v', contents), "a variant");
    Variant v;
    const std::string sig = contents ? contents : "";
    if (sig == "s")
        v = Variant(text());
    else if (sig == "d")
        v = Variant(number());
    else if (sig == "i")
        v = Variant(int32());
    else if (sig == "n" || sig == "b")
        v = Variant::fromVariantBool(boolean());
    else if (sig == "o") {
        std::shared_ptr<RemoteRef> ref = objectRef();
        if (ref)
            v = Variant(ComPtr<IUnknown>(new UnknownProxy(std::move(ref))));
        else
            v = Variant(ComPtr<IUnknown>());
    } else if (sig == "g") {
        // The value is of no interest but must be read: sd-bus refuses to leave a container that
        // still has unread values.
        const char* ignored = nullptr;
        check(sd_bus_message_read_basic(m_, 'g', &ignored), "an empty variant");
    } else
        mismatch("a variant of D-Bus type '" + sig + "' has no automation kind");
    check(sd_bus_message_exit_container(m_), "a variant");
    return v;
}

std::string Incoming::sender() const
{
    const char* s = sd_bus_message_get_sender(m_);
    return s ? s : "";
}

// --- References and proxies --------------------------------------------------

RemoteRef::RemoteRef(std::shared_ptr<Connection> connection, std::string destination,
                     std::string path, bool counted)
    : connection_(std::move(connection)), destination_(std::move(destination)),
      path_(std::move(path)), counted_(counted)
{
}

// Only queues the Release, so dropping a proxy never waits for the other process.
RemoteRef::~RemoteRef()
{
    if (counted_)
        connection_->sendRelease(destination_, path_);
}

// Gives the reference back with a call at once instead of queueing it as the destructor does.
// Calling it again does nothing.
void RemoteRef::releaseNow()
{
    if (!counted_)
        return;
    // Cleared before the call, so the destructor does not release a second time even if the call
    // fails.
    counted_ = false;
    // A closing connection drops all of its references itself, so there is nothing left to give
    // back.
    if (!connection_->isOpen())
        return;
    // The temporary reference is not counted. Otherwise its own destructor would queue another
    // Release for the same path.
    ProxyBase self(makeRemoteRef(connection_, destination_, path_, false));
    self.call(kUnknownInterface, "Release");
}

std::shared_ptr<RemoteRef> makeRemoteRef(const std::shared_ptr<Connection>& connection,
                                         const std::string& destination, const std::string& path,
                                         bool counted)
{
    return std::make_shared<RemoteRef>(connection, destination, path, counted);
}

Outgoing ProxyBase::newCall(const char* interface, const char* member) const
{
    const auto& c = ref_->connection();
    sd_bus_message* m = nullptr;
    const std::string& dest = ref_->destination();
    check(sd_bus_message_new_method_call(c->bus(), &m, dest.empty() ? nullptr : dest.c_str(),
                                         ref_->path().c_str(), interface, member),
          "a call");
    return Outgoing(c, m);
}

namespace {

// Names a call in error texts by the last part of its interface and its member: interface
// "a.b.IRange" with member "Select" gives "IRange.Select".
std::string memberOf(sd_bus_message* m)
{
    const char* i = sd_bus_message_get_interface(m);
    const char* n = sd_bus_message_get_member(m);
    std::string iface = i ? i : "";
    if (auto dot = iface.rfind('.'); dot != std::string::npos)
        iface = iface.substr(dot + 1);
    return iface + "." + (n ? n : "");
}

// Turns a failed call into an exception. `r` is the negative sd-bus result, and `error` is filled
// in when the other side answered with an error. Timeouts are sorted out first, then named errors,
// and plain errno values last.
OleError callError(const Connection& c, sd_bus_message* call, int r, const sd_bus_error& error)
{
    const std::string what = memberOf(call);
    const std::string name = error.name ? error.name : "";
    if (r == -ETIMEDOUT || name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_NO_REPLY) {
        // A missing answer on a connection that is no longer open means the other process has
        // gone, not that it is slow.
        if (!c.isOpen())
            return OleError("The other process ended during " + what, RPC_E_DISCONNECTED);
        const auto limit = c.callTimeout().count();
        char seconds[32];
        // "%g" drops needless zeros: 60000 ms reads "60", 1500 ms reads "1.5".
        std::snprintf(seconds, sizeof seconds, "%g", double(limit) / 1000.0);
        return OleError("No answer to " + what + " within " + seconds + " s", RPC_E_TIMEOUT);
    }
    if (!name.empty())
        return errorFromBus(name, error.message ? error.message : "");
    if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || !c.isOpen())
        return OleError("The connection to the other process is lost (" + what + ")",
                        RPC_E_DISCONNECTED);
    return OleError(what + " failed: " + std::strerror(-r), E_FAIL);
}

} // namespace

// Sends the call and blocks until the reply, an error or the time limit. Requests from the other
// side are not served meanwhile; a call during which the other process must call back needs
// invokeServing.
Incoming ProxyBase::invoke(Outgoing& call) const
{
    const auto& c = call.connection();
    if (!c->isOpen())
        throw OleError("The connection to the other process is lost (" + memberOf(call.message()) +
                           ")",
                       RPC_E_DISCONNECTED);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: the default of 60000 ms becomes 60000000. A value of 0 would
    // select sd-bus's own default limit.
    const uint64_t usec = uint64_t(c->callTimeout().count()) * 1000u;
    c->flushReleases();
    int r = sd_bus_call(c->bus(), call.message(), usec, &error, &reply);
    // Requests that arrived meanwhile are queued inside sd-bus now, where the
    // socket no longer announces them; sd-bus then asks to be processed at once.
    uint64_t due = UINT64_MAX;
    if (sd_bus_get_timeout(c->bus(), &due) > 0 && due == 0)
        c->rearm();
    if (r < 0) {
        // The exception copies its texts out of `error`, so it is built before `error` is freed.
        OleError e = callError(*c, call.message(), r, error);
        sd_bus_error_free(&error);
        throw e;
    }
    Incoming in(c, reply);
    sd_bus_message_unref(reply);
    return in;
}

// Sends the call and runs a nested event loop until the reply arrives, so this process goes on
// serving requests. There is no time limit: only a reply or the loss of the connection ends the
// wait. Other code of the main thread runs meanwhile, so the caller must expect its own state to
// have changed on return.
Incoming ProxyBase::invokeServing(Outgoing& call) const
{
    const auto& c = call.connection();
    if (!c->isOpen())
        throw OleError("The connection to the other process is lost (" + memberOf(call.message()) +
                           ")",
                       RPC_E_DISCONNECTED);
    // The reply is read by processing this connection, and sd-bus must not be re-entered. Inside
    // one of its handlers the loop would wait forever. A method that needs such a call is served
    // with serveLater.
    if (c->isProcessing())
        throw OleError("Cannot wait for " + memberOf(call.message()) +
                           " inside a call served on the same connection",
                       E_UNEXPECTED);
    struct Wait {
        QEventLoop loop;
        sd_bus_message* reply = nullptr;
        bool lost = false;
    };
    auto wait = std::make_shared<Wait>();
    // The callback holds only a weak pointer, so it does no harm if it runs after the wait is
    // over.
    std::weak_ptr<Wait> weak = wait;
    const size_t watch = c->onClosed([weak] {
        if (auto w = weak.lock()) {
            w->lost = true;
            w->loop.quit();
        }
    });
    auto done = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* w = static_cast<Wait*>(userdata);
        // sd-bus drops its reference when the handler returns, so the reply needs one of its own.
        w->reply = sd_bus_message_ref(m);
        w->loop.quit();
        return 1;
    };
    sd_bus_slot* slot = nullptr;
    c->flushReleases();
    // The callback gets a plain pointer to `wait`. That holds because the slot is released below,
    // which cancels a pending callback, before `wait` goes out of scope. UINT64_MAX switches the
    // time limit off.
    int r = sd_bus_call_async(c->bus(), &slot, call.message(), done, wait.get(), UINT64_MAX);
    if (r < 0)
        c->removeOnClosed(watch);
    if (r < 0)
        throw OleError("Cannot send " + memberOf(call.message()) + ": " + std::strerror(-r),
                       RPC_E_DISCONNECTED);
    c->rearm();
    // A quit() made before exec() is lost, so the loop must not start when the outcome is already
    // known.
    if (!wait->reply && !wait->lost)
        wait->loop.exec();
    c->removeOnClosed(watch);
    sd_bus_slot_unref(slot);
    if (!wait->reply)
        throw OleError("The other process ended during " + memberOf(call.message()),
                       RPC_E_DISCONNECTED);
    sd_bus_message* reply = wait->reply;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        // -EIO is only a filler: the error has a name, and callError decides by that. The
        // exception copies the texts before the reply that owns them is released.
        OleError error = (e && e->name) ? callError(*c, call.message(), -EIO, *e)
                                        : OleError("Unknown error", E_FAIL);
        sd_bus_message_unref(reply);
        throw error;
    }
    Incoming in(c, reply);
    sd_bus_message_unref(reply);
    return in;
}

// --- Serving -----------------------------------------------------------------

namespace {

void sendReply(const std::shared_ptr<Connection>& c, Outgoing& out)
{
    if (out.message())
        sd_bus_send(c->bus(), out.message(), nullptr);
}

// Runs a method body and answers the call. No OleError or other std::exception gets out, since the
// callers are C code in sd-bus or the Qt event loop. If the body throws half-way, the partly
// written reply is discarded and an error reply goes out instead.
void runBody(const std::shared_ptr<Connection>& c, sd_bus_message* m,
             const std::function<void(Incoming&, Outgoing&)>& body)
{
    try {
        // Stays null when the caller wants no reply; `out` then ignores what the body writes.
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_get_expect_reply(m) > 0)
            check(sd_bus_message_new_method_return(m, &reply), "a reply");
        Outgoing out(c, reply);
        Incoming in(c, m);
        body(in, out);
        sendReply(c, out);
    } catch (const OleError& e) {
        replyError(c, m, e);
    } catch (const std::exception& e) {
        replyError(c, m, OleError(e.what(), E_UNEXPECTED));
    }
}

} // namespace

// Serves a call inside the sd-bus handler. The body may release the object or close the
// connection, so both are held until it has finished.
int serveCall(sd_bus_message* m, void* userdata,
              const std::function<void(Incoming& in, Outgoing& out)>& body)
{
    auto* exported = static_cast<Connection::Exported*>(userdata);
    auto c = exported->connection->shared_from_this();
    ComPtr<IUnknown> keep = exported->holder;
    runBody(c, m, body);
    return 1;
}

// Serves a call from the event loop after the handler has returned. The connection is then no
// longer being processed on its account, and the body may use invokeServing. Later requests on the
// connection can be served before this one.
int serveLater(sd_bus_message* m, void* userdata,
               std::function<void(Incoming& in, Outgoing& out)> body)
{
    auto* exported = static_cast<Connection::Exported*>(userdata);
    auto c = exported->connection->shared_from_this();
    ComPtr<IUnknown> keep = exported->holder;
    // The message normally lives only as long as the handler; this reference keeps it until the
    // queued body has answered it.
    sd_bus_message* kept = sd_bus_message_ref(m);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [c, keep, kept, body = std::move(body)] {
            runBody(c, kept, body);
            sd_bus_message_unref(kept);
            c->rearm();
        },
        Qt::QueuedConnection);
    return 1;
}

void replyError(const std::shared_ptr<Connection>& connection, sd_bus_message* call,
                const OleError& error)
{
    if (sd_bus_message_get_expect_reply(call) <= 0 || !connection->isOpen())
        return;
    const std::string name = errorName(error);
    const std::string description = error.description();
    // The error only borrows both strings, so they are named variables that outlive it and not
    // temporaries.
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name.c_str(), description.c_str());
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_error(call, &reply, &e) < 0)
        return;
    const int32_t status = error.status();
    // sd-bus has already put the description into the body as its first argument; status, source,
    // interface and help context follow it. errorFromBus needs only the name and the description.
    const uint32_t help = error.helpContext();
    if (sd_bus_message_append(reply, "issu", status, error.source().c_str(), error.iid().c_str(),
                              help) >= 0)
        sd_bus_send(connection->bus(), reply, nullptr);
    sd_bus_message_unref(reply);
}

// Packs the fields into the error name, because a blocking sd-bus call hands back just the name
// and message of an error. E_FAIL from "Calc.App" with help context 0 and no interface ends in
// "E80004005.H0.I.SCalc_2EApp". The leading letters keep each element valid: D-Bus allows neither
// empty elements nor ones that start with a digit.
std::string errorName(const OleError& error)
{
    std::string name = std::string(kErrorPrefix) + "E" + hex8(uint32_t(error.status())) + ".H" +
                       std::to_string(error.helpContext()) + ".I" + compactIid(error.iid());
    // D-Bus names are at most 255 bytes: the source keeps what fits, whole
    // escapes only.
    std::string source;
    // The 2 is for ".S". With 95 bytes used so far, 158 remain for the source. The min keeps the
    // unsigned subtraction from wrapping when the name is already too long.
    const size_t room = 255 - std::min<size_t>(255, name.size() + 2);
    for (char c : error.source()) {
        std::string piece = escapeElement(std::string(1, c));
        if (source.size() + piece.size() > room)
            break;
        source += piece;
    }
    return name + ".S" + source;
}

// Rebuilds the exception from a name made by errorName. Other names are foreign D-Bus errors: they
// get a status by their meaning, and the name itself becomes the source.
OleError errorFromBus(const std::string& name, const std::string& message)
{
    const std::string prefix = kErrorPrefix;
    if (name.compare(0, prefix.size(), prefix) == 0) {
        std::vector<std::string> parts;
        size_t start = prefix.size();
        // "<=" lets a name that ends in a dot yield a last empty part. After the final part
        // `start` is one past the size, which ends the loop.
        while (start <= name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos)
                dot = name.size();
            parts.push_back(name.substr(start, dot - start));
            start = dot + 1;
        }
        // Exactly four parts with their letters, the first being 'E' and eight digits. Index 0 of
        // an empty part reads the terminating zero, so such a part just fails the comparison.
        if (parts.size() == 4 && parts[0].size() == 9 && parts[0][0] == 'E' &&
            parts[1][0] == 'H' && parts[2][0] == 'I' && parts[3][0] == 'S') {
            // Parsed as unsigned, since a failure status has its top bit set: "80004005" becomes
            // 0x80004005 and then the negative E_FAIL.
            const auto status = static_cast<HRESULT>(std::strtoul(parts[0].c_str() + 1, nullptr, 16));
            const auto help = static_cast<uint32_t>(std::strtoul(parts[1].c_str() + 1, nullptr, 10));
            return OleError(message, status, unescapeElement(parts[3].substr(1)), help,
                            expandIid(parts[2].substr(1)));
        }
    }
    const std::string description = message.empty() ? name : message;
    if (name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_NO_REPLY || endsWith(name, ".TimedOut"))
        return OleError(description, RPC_E_TIMEOUT, name);
    if (name == SD_BUS_ERROR_DISCONNECTED || name == SD_BUS_ERROR_SERVICE_UNKNOWN ||
        name == SD_BUS_ERROR_NAME_HAS_NO_OWNER)
        return OleError(description, RPC_E_DISCONNECTED, name);
    return OleError(description, E_FAIL, name);
}

// --- Class objects -----------------------------------------------------------

std::string classObjectPath(const std::string& progId)
{
    // "Calc.Application" gives "/Calc/Application". Server and client both derive the path here,
    // so it is never sent.
    std::string path = "/" + progId;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

namespace {

// Stands in for a ClassObject on the connections. They may hold the stub longer than the
// ClassObject lives; `owner` is then null and calls get an error instead of reaching a destroyed
// object.
class ClassObjectStub : public Counted<IUnknown> {
public:
    ClassObject* owner = nullptr;
};

} // namespace

// The D-Bus method handlers of a class object. Each looks up the owner inside the body given to
// serveCall, so that the exception for a revoked class object becomes an error reply.
struct ClassObjectAccess {
    static ClassObject* owner(void* userdata)
    {
        auto* exported = static_cast<Connection::Exported*>(userdata);
        auto* stub = dynamic_cast<ClassObjectStub*>(exported->holder.get());
        if (!stub || !stub->owner)
            throw OleError("The class object is revoked", E_UNEXPECTED);
        return stub->owner;
    }

    static int createInstance(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        return serveCall(m, userdata, [userdata](Incoming&, Outgoing& out) {
            // Writing the new object exports it on the connection the call came in on, with one
            // reference for the caller.
            out << owner(userdata)->create_();
        });
    }

    static int defaultInterface(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        return serveCall(m, userdata, [userdata](Incoming&, Outgoing& out) {
            out << owner(userdata)->defaultInterface_;
        });
    }

    static int connect(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        return serveCall(m, userdata, [userdata](Incoming& in, Outgoing&) {
            ClassObject* self = owner(userdata);
            // The handshake completes in the loop's processing of the new
            // connection, after this handler has returned.
            auto peer = Connection::acceptPeer(in.fd());
            // The same class object at the same path, so a client creates instances over the
            // private connection just as over the session bus.
            peer->exportFixed(classObjectPath(self->progId_), self->object_, {&info()});
            // The connection stores this callback, so a strong pointer in it would keep the
            // connection alive forever.
            std::weak_ptr<Connection> weak = peer;
            peer->onClosed([self, weak] {
                auto& peers = self->peers_;
                peers.erase(std::remove_if(peers.begin(), peers.end(),
                                           [&](const auto& p) { return p == weak.lock() || !p; }),
                            peers.end());
            });
            // This list keeps the connection alive after the handler returns; the callback above
            // takes it out when the connection closes.
            self->peers_.push_back(std::move(peer));
        });
    }

    static const InterfaceInfo& info()
    {
        static const InterfaceInfo i{
            kClassObjectInterface,
            {SD_BUS_VTABLE_START(0),
             SD_BUS_METHOD("CreateInstance", "", "o", createInstance, SD_BUS_VTABLE_UNPRIVILEGED),
             SD_BUS_METHOD("DefaultInterface", "", "s", defaultInterface,
                           SD_BUS_VTABLE_UNPRIVILEGED),
             SD_BUS_METHOD("Connect", "h", "", connect, SD_BUS_VTABLE_UNPRIVILEGED),
             SD_BUS_VTABLE_END},
            [](IUnknown* u) -> void* { return dynamic_cast<ClassObjectStub*>(u); }};
        return i;
    }
};

ClassObject::ClassObject(std::string progId, std::string defaultInterface, Factory create)
    : progId_(std::move(progId)), defaultInterface_(std::move(defaultInterface)),
      create_(std::move(create))
{
    auto* stub = new ClassObjectStub;
    stub->owner = this;
    object_ = ComPtr<IUnknown>(stub);
}

// Closes the clients first, then detaches the stub, which the session connection still holds
// because fixed exports last as long as the connection.
ClassObject::~ClassObject()
{
    revoke();
    if (auto* stub = dynamic_cast<ClassObjectStub*>(object_.get()))
        stub->owner = nullptr;
}

// Exports the class object without taking the bus name. resume does that afterwards, so the object
// is in place before a client can address it by name.
void ClassObject::registerOn(const std::shared_ptr<Connection>& session)
{
    session_ = session;
    session_->exportFixed(classObjectPath(progId_), object_, {&ClassObjectAccess::info()});
}

void ClassObject::resume()
{
    if (!session_)
        throw OleError("The class object of " + progId_ + " is not registered", E_UNEXPECTED);
    // Without flags sd-bus neither queues for the name nor takes it from its owner: if another
    // process has it, the result is -EEXIST.
    int r = sd_bus_request_name(session_->bus(), progId_.c_str(), 0);
    // Requesting the name is a blocking call and may have read other messages on the way.
    session_->rearm();
    if (r < 0)
        throw OleError("Cannot take the bus name " + progId_ + ": " + std::strerror(-r),
                       r == -EEXIST ? E_FAIL : RPC_E_DISCONNECTED);
}

// Gives up the bus name and closes the private connections. The session is remembered, so resume
// can take the name again.
void ClassObject::revoke()
{
    if (session_ && session_->isOpen())
        sd_bus_release_name(session_->bus(), progId_.c_str());
    // close() runs the callback set in `connect`, which erases from `peers_`. The loop therefore
    // walks a list of its own.
    auto peers = std::move(peers_);
    peers_.clear();
    for (auto& p : peers)
        p->close();
}

// Opens a private connection to the process that owns the class's bus name, which is the ProgID
// itself. One end of a socket pair goes to that process through Connect, and this side keeps the
// other.
std::shared_ptr<Connection> connectToClass(const std::shared_ptr<Connection>& session,
                                           const std::string& progId)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        throw OleError(std::string("Cannot create a socket pair: ") + std::strerror(errno), E_FAIL);
    try {
        ProxyBase classObject(makeRemoteRef(session, progId, classObjectPath(progId), false));
        Outgoing call = classObject.newCall(kClassObjectInterface, "Connect");
        int theirs = sv[1];
        // Appending duplicates the descriptor into the message, so sv[1] is still ours and is
        // closed on both the failing and the successful path.
        check(sd_bus_message_append_basic(call.message(), 'h', &theirs), "a socket");
        classObject.invoke(call);
    } catch (...) {
        ::close(sv[0]);
        ::close(sv[1]);
        throw;
    }
    ::close(sv[1]);
    return Connection::connectPeer(sv[0]);
}

std::pair<std::shared_ptr<RemoteRef>, std::string> createInstance(
    const std::shared_ptr<Connection>& connection, const std::string& destination,
    const std::string& progId)
{
    ProxyBase classObject(makeRemoteRef(connection, destination, classObjectPath(progId), false));
    // Asked for before the instance is created, so that a failure here leaves no object behind to
    // release.
    std::string iface = classObject.call(kClassObjectInterface, "DefaultInterface").text();
    std::shared_ptr<RemoteRef> ref =
        classObject.call(kClassObjectInterface, "CreateInstance").objectRef();
    if (!ref)
        throw OleError("The class object of " + progId + " created no object", E_UNEXPECTED);
    return {std::move(ref), std::move(iface)};
}

} // namespace korvel
