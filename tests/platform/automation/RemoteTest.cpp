// The remote half of the automation layer: errors on the wire, and objects
// called between this process and a peer process over a socket pair.

#include "Remote.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

using namespace korvel;

namespace {

// --- Errors on the wire --------------------------------------------------------------

bool validErrorName(const std::string& name)
{
    // At least two elements joined by dots, none starting with a digit, and 255 bytes at most, as
    // D-Bus demands of error names.
    static const std::regex form("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$");
    return name.size() <= 255 && std::regex_match(name, form);
}

// The expected source stands apart from the error because an overlong one arrives shortened, while
// the other fields must come back unchanged.
struct WireError {
    const char* name;
    OleError error;
    std::string source;  // as it arrives
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const WireError& row, std::ostream* os)
{
    *os << row.name;
}

class ErrorNames : public ::testing::TestWithParam<WireError> {};

TEST_P(ErrorNames, AreValidAndCarryEverything)
{
    const OleError& sent = GetParam().error;
    const std::string name = errorName(sent);
    EXPECT_TRUE(validErrorName(name)) << name;
    // Only the name and the description are handed over, so status, source, interface id and help
    // context must all be recovered from the name.
    const OleError back = errorFromBus(name, sent.description());
    EXPECT_EQ(back.status(), sent.status());
    EXPECT_EQ(back.description(), sent.description());
    EXPECT_EQ(back.source(), GetParam().source);
    EXPECT_EQ(back.iid(), sent.iid());
    EXPECT_EQ(back.helpContext(), sent.helpContext());
}

// The rows go to the edges of what a name can carry: empty fields, a positive status, the largest
// 32-bit help context, text that already looks like an escape, and non-ASCII letters.
const WireError kWireErrors[] = {
    {"Typical", OleError("Объект не найден", static_cast<HRESULT>(0x80040201u), "Varko.Application", 4711,
                         "{87B87C53-9BFA-11D3-968D-000021C6D845}"),
     "Varko.Application"},
    {"Unexpected", OleError("x", E_UNEXPECTED, "Korvel.AX_Object", 0, "{11113CB1-E4AA-41C4-850C-0DE612D3014D}"),
     "Korvel.AX_Object"},
    {"NothingButStatus", OleError("", E_FAIL), ""},
    {"PositiveStatusAndLargestHelpContext", OleError("odd", 1, "s", 4294967295u), "s"},
    {"SourceWithUnderscoresAndEscapes", OleError("d", E_FAIL, "a__b_x_2E.Ц 1", 3), "a__b_x_2E.Ц 1"},
    {"IidThatIsNoGuid", OleError("d", E_FAIL, "src", 0, "not-a-guid_ü"), "src"},
    // 255 bytes less "Korvel.Error.E80004005.H0.I.S" leave 226 for the source,
    // 75 whole escapes of "." ("_2E").
    {"OverlongSourceIsCut", OleError("d", E_FAIL, std::string(300, 'Z'), 0), std::string(226, 'Z')},
    {"OverlongEscapesAreCutWhole", OleError("d", E_FAIL, std::string(100, '.'), 0), std::string(75, '.')},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Wire, ErrorNames, ::testing::ValuesIn(kWireErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Errors that do not carry the layer's own fields get a status by their name, and the whole name
// becomes the source.
TEST(ForeignErrors, MapToTheirKind)
{
    struct Case {
        const char* name;
        HRESULT status;
    };
    // The last row begins like one of the layer's own names but holds no status to read, so it is
    // treated as a foreign error and gives E_FAIL.
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.NoReply", RPC_E_TIMEOUT},
        {"org.freedesktop.DBus.Error.Timeout", RPC_E_TIMEOUT},
        {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_E_DISCONNECTED},
        {"org.freedesktop.DBus.Error.UnknownMethod", E_FAIL},
        {"Korvel.Error.Garbled", E_FAIL},
    };
    for (const auto& c : cases) {
        const OleError e = errorFromBus(c.name, "what happened");
        EXPECT_EQ(e.status(), c.status) << c.name;
        EXPECT_EQ(e.description(), "what happened") << c.name;
        EXPECT_EQ(e.source(), c.name);
    }
    EXPECT_EQ(errorFromBus("org.example.Error.Bare", "").description(), "org.example.Error.Bare")
        << "an error without a message is named";
}

// --- A peer process ---------------------------------------------------------------

constexpr const char* kPinger = "KorvelTest.IPinger";
// Interface of the fixed object in the child process; the tests call it through `peer_`.
constexpr const char* kPeer = "KorvelTest.IPeer";

// Answers Ping(n) with n + 1 and counts the calls.
class Pinger : public Counted<IUnknown> {
public:
    // Counted in the process that owns the object, so a test can tell that a call really came back
    // to it.
    int calls = 0;
};

// The downcast is unchecked: use this only in handlers whose exported object is a Pinger.
Pinger& pingerOf(void* userdata)
{
    return *static_cast<Pinger*>(static_cast<Connection::Exported*>(userdata)->holder.get());
}

// The info is static because the bus works from the vtable in place, so it must not move or go
// away while an object is exported.
const InterfaceInfo& pingerInfo()
{
    static const InterfaceInfo info{
        kPinger,
        {SD_BUS_VTABLE_START(0),
         SD_BUS_METHOD("Ping", "i", "i",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming& in, Outgoing& out) {
                               ++pingerOf(u).calls;
                               out << in.int32() + 1;
                           });
                       },
                       0),
         SD_BUS_VTABLE_END},
        [](IUnknown* u) -> void* { return dynamic_cast<Pinger*>(u); }};
    // The dynamic_cast gives null for an object of another class, which tells a Pinger from other
    // IUnknown objects.
    return info;
}

// The peer's own object at "/peer".
class Peer : public Counted<IUnknown> {
public:
    // Each entry keeps a remote object referenced in the other process; clearing the vector lets
    // those references go.
    std::vector<std::shared_ptr<RemoteRef>> held;
    // Set by Finish and polled by Wait. Nothing resets it, so a Wait that comes after Finish ends
    // at its first poll.
    bool finished = false;
};

Peer& peerOf(void* userdata)
{
    return *static_cast<Peer*>(static_cast<Connection::Exported*>(userdata)->holder.get());
}

// Blocks until the owner of the object has answered, so the owner must be serving calls at that
// moment.
int ping(const std::shared_ptr<RemoteRef>& ref, int32_t n)
{
    return ProxyBase(ref).call(kPinger, "Ping", n).int32();
}

// Each handler unpacks its arguments from `in` in the order of the signature and writes its result
// to `out`. Handlers that must wait for something else go through serveLater, the others through
// serveCall.
const InterfaceInfo& peerInfo()
{
    static const InterfaceInfo info{
        kPeer,
        {SD_BUS_VTABLE_START(0),
         // Keeps a reference to the object passed.
         SD_BUS_METHOD("Hold", "o", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming& in, Outgoing&) {
                               // Storing the reference makes it outlast the handler, so the
                               // sender's object stays exported after the answer.
                               peerOf(u).held.push_back(in.objectRef());
                           });
                       },
                       0),
         SD_BUS_METHOD("Drop", "", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming&, Outgoing&) { peerOf(u).held.clear(); });
                       },
                       0),
         SD_BUS_METHOD("Ping", "i", "i",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [](Incoming& in, Outgoing& out) { out << in.int32() + 1; });
                       },
                       0),
         // Answers only after Finish, running a nested loop meanwhile, the
         // way a modal window does.
         SD_BUS_METHOD("Wait", "", "s",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           // Other calls are handled while the nested loop runs, so the work owns
                           // a reference to the peer instead of relying on `u`.
                           ComPtr<IUnknown> keep = static_cast<Connection::Exported*>(u)->holder;
                           return serveLater(m, u, [keep](Incoming&, Outgoing& out) {
                               auto* peer = static_cast<Peer*>(keep.get());
                               QEventLoop loop;
                               QTimer poll;
                               // Finish only sets a flag and knows nothing of this loop, so the
                               // timer looks at the flag every 5 ms.
                               QObject::connect(&poll, &QTimer::timeout, [&] {
                                   if (peer->finished)
                                       loop.quit();
                               });
                               poll.start(5);
                               loop.exec();
                               out << "finished";
                           });
                       },
                       0),
         SD_BUS_METHOD("Finish", "", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming&, Outgoing&) { peerOf(u).finished = true; });
                       },
                       0),
         // Calls the object passed back before answering.
         SD_BUS_METHOD("CallBack", "oi", "i",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           // The ping waits for the caller, which is itself waiting for this
                           // answer. It works only if the caller serves requests meanwhile, as
                           // invokeServing does.
                           return serveLater(m, u, [](Incoming& in, Outgoing& out) {
                               // The object must be read before the number, since the signature is
                               // "oi".
                               auto ref = in.objectRef();
                               out << ping(ref, in.int32());
                           });
                       },
                       0),
         // Sends the object passed a Ping without waiting, then answers;
         // keeps the reference, so that nothing else follows the answer.
         SD_BUS_METHOD("Nudge", "o", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming& in, Outgoing&) {
                               auto ref = in.objectRef();
                               peerOf(u).held.push_back(ref);
                               ProxyBase p(ref);
                               // The message is built by hand because call() would wait for the
                               // answer, and the caller is blocked in Nudge and not serving.
                               Outgoing call = p.newCall(kPinger, "Ping");
                               call << int32_t(1);
                               // Without this flag the other side would send back a reply that
                               // nobody here waits for.
                               sd_bus_message_set_expect_reply(call.message(), 0);
                               // Sent on the same connection before the handler returns, so it
                               // reaches the caller ahead of the answer to Nudge.
                               sd_bus_send(call.connection()->bus(), call.message(), nullptr);
                           });
                       },
                       0),
         SD_BUS_METHOD("Fail", "", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [](Incoming&, Outgoing&) {
                               // The exception has to cross the wire as an error reply; the test
                               // compares every field with these values.
                               throw OleError("Отказ", E_ACCESSDENIED, "KorvelTest.Peer", 9,
                                              "{11113CB1-E4AA-41C4-850C-0DE612D3014D}");
                           });
                       },
                       0),
         SD_BUS_VTABLE_END},
        [](IUnknown* u) -> void* { return dynamic_cast<Peer*>(u); }};
    return info;
}

// Runs in the child process. The local `conn` keeps the connection alive for the whole event loop,
// and the loop ends with code 0 once the other side closes.
int servePeer(int fd)
{
    auto conn = Connection::acceptPeer(fd);
    // The path must match the one the fixture's proxy is made for.
    conn->exportFixed("/peer", ComPtr<IUnknown>(new Peer), {&peerInfo()});
    conn->onClosed([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

// Runs the event loop until `done` holds, or returns false after `ms`. The condition is tested
// before the clock, so one that already holds succeeds without handling any event. A condition
// that is never true turns this into a plain pause that still serves events.
bool waitUntil(const std::function<bool()>& done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns early when nothing is pending, so this short sleep keeps the loop
        // from spinning.
        usleep(500);
    }
    return true;
}

// Each test gets its own child process: the same executable started with "--serve-peer", joined to
// the test by a socket pair.
class RemotePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        // Close-on-exec keeps the parent's end out of the child. If the child inherited sv[0], it
        // would hold its own connection open and never see the parent close it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // A descriptor keeps its number across fork and exec, so it can be passed as text.
        const std::string fd = std::to_string(sv[1]);
        child_ = fork();
        if (child_ == 0) {
            // Clears close-on-exec for the child's end only, and only in the child, so that it
            // survives the execl.
            fcntl(sv[1], F_SETFD, 0);
            execl("/proc/self/exe", "/proc/self/exe", "--serve-peer", fd.c_str(), nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and buffered output
            // copied from the parent.
            _exit(127);
        }
        ::close(sv[1]);
        // The parent's copy of sv[1] is closed by now, so the child's is the only one left and its
        // death ends the connection.
        conn_ = Connection::connectPeer(sv[0]);
        peer_ = std::make_unique<ProxyBase>(makeRemoteRef(conn_, "", "/peer", false));
    }
    void TearDown() override
    {
        // The proxy goes first, while the connection it uses is still open.
        peer_.reset();
        // Closing ends the peer's event loop, so the child normally exits by itself.
        conn_->close();
        int status = 0;
        // A result of 0 means the child is still running; it then gets the default 5 seconds to
        // end.
        if (waitpid(child_, &status, WNOHANG) == 0) {
            waitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; });
        }
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, WNOHANG);
    }
    pid_t child_ = -1;
    std::shared_ptr<Connection> conn_;
    std::unique_ptr<ProxyBase> peer_;
};

TEST_F(RemotePeer, HeldObjectsAreCountedAndReleased)
{
    ComPtr<Pinger> local(new Pinger);
    ComPtr<IUnknown> asUnknown(static_cast<IUnknown*>(local.get()));
    peer_->call(kPeer, "Hold", asUnknown);
    peer_->call(kPeer, "Hold", asUnknown);
    // Passing the same object twice must reuse its path and not export it again.
    ASSERT_EQ(conn_->exportedCount(), 1u) << "one object, one path";
    // The object is the first this connection exports, hence the number 1.
    const std::string path = std::string(kObjectPrefix) + "/1";
    EXPECT_EQ(conn_->exportedRefs(path), 2u) << "two references handed out";
    // One each for `local`, `asUnknown` and the connection. The export holds a single reference
    // however many the peer was given.
    EXPECT_EQ(local->RefCount(), 3u);
    peer_->call(kPeer, "Drop");
    // The releases arrive as messages, so the event loop has to run before the count can fall.
    EXPECT_TRUE(waitUntil([&] { return conn_->exportedCount() == 0; })) << "both proxies released";
    EXPECT_EQ(local->RefCount(), 2u);
}

TEST_F(RemotePeer, ReferencesOfADeadPeerAreDroppedAtOnce)
{
    ComPtr<Pinger> local(new Pinger);
    peer_->call(kPeer, "Hold", ComPtr<IUnknown>(static_cast<IUnknown*>(local.get())));
    // `local` and the export; the temporary passed to the call is already gone.
    EXPECT_EQ(local->RefCount(), 2u);
    bool closed = false;
    conn_->onClosed([&] { closed = true; });
    // A killed process sends no releases, so the connection must drop the references because of
    // the loss itself.
    kill(child_, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return closed; })) << "the loss is noticed by the event loop";
    EXPECT_EQ(local->RefCount(), 1u) << "the dead peer's reference is gone";
    EXPECT_FALSE(conn_->isOpen());
    // A call after the loss must fail with the matching status and not hang.
    try {
        peer_->call(kPeer, "Ping", int32_t(1));
        FAIL() << "a call on a lost connection";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), RPC_E_DISCONNECTED);
    }
}

TEST_F(RemotePeer, AKeptCallIsAnsweredLaterWhileOtherCallsAreServed)
{
    int pinged = 0;
    // The timer can fire only from the event loop that invokeServing runs below. If that call
    // blocked without handling events, Finish would never be sent and Wait never answered.
    QTimer::singleShot(20, [&] {
        // The peer sits in its nested loop, Wait unanswered.
        pinged = peer_->call(kPeer, "Ping", int32_t(6)).int32();
        // Must follow the Ping, because it lets the peer leave its nested loop.
        peer_->call(kPeer, "Finish");
    });
    Outgoing wait = peer_->newCall(kPeer, "Wait");
    EXPECT_EQ(peer_->invokeServing(wait).text(), "finished");
    EXPECT_EQ(pinged, 7);
}

TEST_F(RemotePeer, WaitingWithoutALimitServesTheCallBack)
{
    ComPtr<Pinger> local(new Pinger);
    Outgoing call = peer_->newCall(kPeer, "CallBack");
    // The object goes first and the number second, to match "oi". The peer pings the object with
    // 41 and passes on the 42 it gets.
    call << ComPtr<IUnknown>(static_cast<IUnknown*>(local.get())) << int32_t(41);
    // A plain blocking call would not do here: the peer's Ping must be served before the answer
    // can come.
    EXPECT_EQ(peer_->invokeServing(call).int32(), 42);
    // Shows that the 42 was worked out by the object in this process.
    EXPECT_EQ(local->calls, 1);
}

TEST_F(RemotePeer, ARequestQueuedDuringABlockingCallIsServedPromptly)
{
    ComPtr<Pinger> local(new Pinger);
    // Nothing else pending: the connection's own first wake-up has passed.
    waitUntil([] { return false; }, 50);
    // The peer's Ping arrives before its answer to Nudge, while we block.
    peer_->call(kPeer, "Nudge", ComPtr<IUnknown>(static_cast<IUnknown*>(local.get())));
    // The Ping was already read from the socket while the call waited for its answer, so the
    // socket need not become readable again and the connection must see to the queued message
    // itself. The limit is 500 ms instead of the usual 5 seconds, so that a later chance event
    // does not pass for prompt service.
    EXPECT_TRUE(waitUntil([&] { return local->calls == 1; }, 500))
        << "the queued request waited for an unrelated wake-up";
}

// Goes through three kinds of failure on one connection: an error thrown by the handler, a method
// that does not exist and an argument of the wrong type. The last call shows that none of them
// broke the connection.
TEST_F(RemotePeer, AFailingCallRaisesTheErrorInformation)
{
    try {
        peer_->call(kPeer, "Fail");
        FAIL() << "no error";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), E_ACCESSDENIED);
        EXPECT_EQ(e.description(), "Отказ");
        EXPECT_EQ(e.source(), "KorvelTest.Peer");
        EXPECT_EQ(e.helpContext(), 9u);
        EXPECT_EQ(e.iid(), "{11113CB1-E4AA-41C4-850C-0DE612D3014D}");
    }
    // No handler runs here. The bus library answers with its own error, whose name turns up as the
    // source.
    try {
        peer_->call(kPeer, "NoSuchMethod");
        FAIL() << "no error";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), E_FAIL);
        EXPECT_EQ(e.source(), "org.freedesktop.DBus.Error.UnknownMethod");
    }
    // Ping is declared with "i" and gets a string, so the call is refused for its arguments.
    try {
        peer_->call(kPeer, "Ping", std::string("not a number"));
        FAIL() << "no error";
    } catch (const OleError& e) {
        EXPECT_NE(e.source().find("InvalidArgs"), std::string::npos) << e.source();
    }
    EXPECT_EQ(peer_->call(kPeer, "Ping", int32_t(1)).int32(), 2) << "the connection goes on";
}

} // namespace

// The executable plays both parts: it runs the tests, and the fixture starts it again as the peer.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Done before the branch, so that both processes know the interface.
    registerInterface(&pingerInfo());
    // Looked at before GoogleTest sees the arguments, so the child never runs tests. The
    // application object already exists, which the peer's event loop needs.
    if (argc == 3 && std::string(argv[1]) == "--serve-peer")
        return servePeer(std::atoi(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
