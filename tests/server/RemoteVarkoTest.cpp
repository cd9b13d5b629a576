// The host's interfaces called through proxies against the exporters in
// another process, and the host's side of an add-in (AddinClient).

#include "Child.h"
#include "TestHost.h"
#include "VarkoRemote.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

using namespace korvel;
using korvel::testing::killAndReap;
using korvel::testing::spawnSelf;
using korvel::testing::waitForExit;
using korvel::testing::waitUntil;

namespace {

// Numbers use the stream's default format of six significant digits, so join({100, 1.25}) gives
// "100 1.25".
std::string join(std::initializer_list<double> values)
{
    std::ostringstream out;
    const char* sep = "";
    for (double v : values) {
        out << sep << v;
        sep = " ";
    }
    return out.str();
}

// --- Child roles ---------------------------------------------------------------

// Serves a test host model at "/app" on the accepting side of `fd`.
int serveHost(int fd)
{
    registerVarkoInterfaces();
    auto conn = Connection::acceptPeer(fd);
    ComPtr<testhost::Model> model(new testhost::Model);
    conn->exportFixed("/app", model, {&Remote<IVarkoApplication>::info()});
    // Lets the tests ask about this process from outside: RemoteHost::probe("exported") arrives
    // here as the field name. The function holds the connection, so it stays open while the event
    // loop runs.
    testhost::probe() = [conn](const std::string& field) -> std::string {
        if (field == "exported")
            return std::to_string(conn->exportedCount());
        if (field == "sleep") {
            // Blocks the thread for much longer than the 300 ms that the timeout test allows, so
            // no answer can go out in time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return "awake";
        }
        return "";
    };
    // The test process closes its end in TearDown, which ends this one with the 0 that is expected
    // there.
    conn->onClosed([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}

// A fake add-in: Start keeps the host, Example (answered later) calls into it,
// Stop lets it go; the server ends with its last object.
class FakeAddin : public Counted<IUnknown> {
public:
    static int& alive()
    {
        static int n = 0;
        return n;
    }
    FakeAddin() { ++alive(); }
    ~FakeAddin() override
    {
        // With two clients the first release leaves one object and the server goes on; the second
        // brings the count to zero and ends the event loop with 0.
        if (--alive() == 0)
            QCoreApplication::exit(0);
    }
    // Null before Start and again after Stop; Example checks for that.
    ComPtr<IVarkoApplication> app;
};

// Static, because sd-bus keeps using the method table for as long as an object is exported with
// it. The last entry turns a plain IUnknown into the pointer for this interface, or null for a
// foreign object.
const InterfaceInfo& fakeAddinInfo()
{
    static const InterfaceInfo info{
        "KorvelTest.IAddin",
        {SD_BUS_VTABLE_START(0),
         SD_BUS_METHOD("Start", "o", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming& in, Outgoing&) {
                               // sd-bus passes the export record as u, and its holder is the
                               // add-in. The static cast is right because the factory in
                               // serveAddin makes nothing but FakeAddin.
                               auto* self = static_cast<FakeAddin*>(
                                   static_cast<Connection::Exported*>(u)->holder.get());
                               // Keeping this proxy is what holds a reference on the host until
                               // Stop.
                               self->app = in.object<IVarkoApplication>();
                           });
                       },
                       0),
         SD_BUS_METHOD("Stop", "", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           return serveCall(m, u, [u](Incoming&, Outgoing&) {
                               static_cast<FakeAddin*>(
                                   static_cast<Connection::Exported*>(u)->holder.get())
                                   ->app = nullptr;
                           });
                       },
                       0),
         SD_BUS_METHOD("Example", "", "",
                       [](sd_bus_message* m, void* u, sd_bus_error*) {
                           // Copied into the deferred call, so the object stays alive until the
                           // answer is sent even if its export is removed in the meantime.
                           ComPtr<IUnknown> holder = static_cast<Connection::Exported*>(u)->holder;
                           return serveLater(m, u, [holder](Incoming&, Outgoing&) {
                               auto& app = static_cast<FakeAddin*>(holder.get())->app;
                               // The error travels back as the answer;
                               // FailingExampleRaisesTheAddinsErrorInformation expects each of
                               // these values in the caller.
                               if (!app)
                                   throw OleError("Нет хоста", E_FAIL, "KorvelTest.Addin", 12,
                                                  "{11113CB1-E4AA-41C4-850C-0DE612D3014D}");
                               // Calls back into a host that is waiting for us.
                               auto objects = app->ActiveDb()->MapObjects();
                               // The count is read from the host as well. With its single selected
                               // object the name becomes "from-example-1", which the test looks
                               // for.
                               objects->AddObject("from-example-" +
                                                  std::to_string(app->Selection()->Count()));
                           });
                       },
                       0),
         SD_BUS_VTABLE_END},
        [](IUnknown* u) -> void* { return dynamic_cast<FakeAddin*>(u); }};
    return info;
}

int serveAddin(const std::string& progId)
{
    registerVarkoInterfaces();
    registerInterface(&fakeAddinInfo());
    auto session = Connection::openSession();
    // The factory makes a new FakeAddin for each object a client asks for. The class object is a
    // local, so it serves for as long as the event loop below runs.
    ClassObject classObject(progId, "KorvelTest.IAddin",
                            [] { return ComPtr<IUnknown>(new FakeAddin); });
    classObject.registerOn(session);
    classObject.resume();
    // Losing the bus ends the process with 2, which sets it apart from the 0 of the last release.
    session->onClosed([] { QCoreApplication::exit(2); });
    return QCoreApplication::exec();
}

// --- Fixture: a host model in another process ------------------------------------

class RemoteHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerVarkoInterfaces();
        int sv[2];
        // Both ends close on exec, and spawnSelf is told which one to hand on. A child that also
        // held the other end would not notice when the test closes its connection.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        child_ = spawnSelf({"--serve-host", std::to_string(sv[1])}, sv[1]);
        ::close(sv[1]);
        conn_ = Connection::connectPeer(sv[0]);
        // A direct connection has no bus names, so the name is empty. The path is the one under
        // which serveHost exports the model.
        app_ = Remote<IVarkoApplication>::proxy(makeRemoteRef(conn_, "", "/app", false));
    }
    void TearDown() override
    {
        // The proxy goes first, while the connection it needs is still open. The connection is
        // null if SetUp failed before making it.
        app_ = nullptr;
        if (conn_)
            conn_->close();
        EXPECT_EQ(waitForExit(child_), 0) << "the host process ends with its connection";
        killAndReap(child_);
    }
public:
    // Public, like the helpers below, because the rows of kOperations call it from outside the
    // class. Each call walks from the application object down and gets its proxies anew.
    ComPtr<IVarkoMapObject> object() { return app_->ActiveDb()->MapObjects()->GetObject("000100095C18"); }
    ComPtr<IVarkoContourPart> part(const ComPtr<IVarkoMapObject>& o)
    {
        return o->Shapes()->Item(0)->Contour()->Item(0);
    }
    // The proxies made on the way count as exports in the host too, so an export count is only
    // useful when compared with another one taken through this function.
    std::string probe(const std::string& field)
    {
        return object()->SemData()->GetText("test", field, 0);
    }

protected:

    pid_t child_ = -1;
    std::shared_ptr<Connection> conn_;
    ComPtr<IVarkoApplication> app_;
};

// Results are compared as text, so rows with numbers, names and several values can share one test.
struct Operation {
    const char* name;
    std::function<std::string(RemoteHost&, IVarkoApplication&)> run;
    std::string expected;
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const Operation& row, std::ostream* os)
{
    *os << row.name;
}

class RemoteHostOperations : public RemoteHost, public ::testing::WithParamInterface<Operation> {};

TEST_P(RemoteHostOperations, GiveWhatTheHostHas)
{
    EXPECT_EQ(GetParam().run(*this, *app_), GetParam().expected);
}

std::string vertexText(IVarkoContourPart& p, int i)
{
    // Values that GetVertex failed to fill in would show up as -1 in the text.
    double x = -1, y = -1, c = -1;
    p.GetVertex(i, x, y, c);
    return join({x, y, c});
}

const Operation kOperations[] = {
    {"SelectionCount", [](RemoteHost&, IVarkoApplication& a) { return std::to_string(a.Selection()->Count()); }, "1"},
    {"SelectionId", [](RemoteHost&, IVarkoApplication& a) { return a.Selection()->Ids(0); }, "000100095C18"},
    {"BoundingRectangle",
     [](RemoteHost& h, IVarkoApplication&) {
         auto o = h.object();
         return join({o->X1(), o->Y1(), o->X2(), o->Y2()});
     },
     "100 200 110 205"},
    {"StyleName",
     [](RemoteHost& h, IVarkoApplication&) {
         return h.object()->Shapes()->Item(0)->Style()->Name();
     },
     "000100095C1A"},
    {"HasContourIsMinusOne",
     [](RemoteHost& h, IVarkoApplication&) {
         // VARIANT_TRUE is -1 and not 1, and has to come through unchanged.
         return std::to_string(h.object()->Shapes()->Item(0)->HasContour());
     },
     "-1"},
    {"VertexWithConvexity",
     [](RemoteHost& h, IVarkoApplication&) {
         auto& f = h;
         return vertexText(*f.part(f.object()), 2);
     },
     "110 205 0.5"},
    {"CountsAndMeasures",
     [](RemoteHost& h, IVarkoApplication&) {
         auto& f = h;
         auto o = f.object();
         auto p = f.part(o);
         // The measures fit the bounding rectangle above: 10 by 5 gives an area of 50 and a
         // perimeter of 30.
         return join({double(o->Shapes()->Count()), double(o->Shapes()->Item(0)->Contour()->Count()),
                      double(p->VertexCount()), p->Area(), p->Perimeter(), double(p->Closed())});
     },
     "1 1 4 50 30 -1"},
    {"LinkedObjects",
     [](RemoteHost& h, IVarkoApplication&) {
         auto l = h.object()->LinkedObjects();
         return std::to_string(l->Count()) + " " + l->Id(1);
     },
     "2 0001000A0002"},
    {"CyrillicSemanticText",
     [](RemoteHost& h, IVarkoApplication&) {
         return h.object()->SemData()->GetText("Участки", "Номер", 0);
     },
     "17"},
    {"NewObjectIsBuiltAndCommitted",
     [](RemoteHost& h, IVarkoApplication& a) {
         auto objects = a.ActiveDb()->MapObjects();
         auto o = objects->AddObject("000100095C18");
         auto p = o->Shapes()->Insert(0, "000100095C1A")->Contour()->Insert(-1);
         p->InsertVertex(-1, 1.25, -2.5, 0);
         // Goes in at index 0 and pushes the first vertex to index 1, which is why vertexText(*p,
         // 1) below reads "1.25 -2.5 0".
         p->InsertVertex(0, 3, 4, 0);
         p->SetClosed(VARIANT_TRUE);
         o->SemData()->SetValue("Точки", "X", Variant(1.25), 0);
         objects->UpdateChanges();
         auto& f = h;
         // The last two values come from the host process: the layer name that AddObject received
         // and the number of UpdateChanges calls.
         return std::to_string(p->VertexCount()) + " " + std::to_string(p->Closed()) + " " +
                vertexText(*p, 1) + " | " + o->SemData()->GetText("Точки", "X", 0) + " | " +
                f.object()->SemData()->GetText("test", "added", 0) + " " +
                f.object()->SemData()->GetText("test", "updates", 0);
     },
     "2 -1 1.25 -2.5 0 | 1.25 | 000100095C18 1"},
};

INSTANTIATE_TEST_SUITE_P(Proxies, RemoteHostOperations, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// Every kind of Variant reaches the host as it was sent.
TEST_F(RemoteHost, VariantKindsArriveIntact)
{
    struct Case {
        const char* name;
        Variant value;
        std::string arrived;
    };
    ComPtr<IUnknown> local(static_cast<IUnknown*>(new testhost::TStyle("local")));
    // The host's text shows the kind as well as the value: an int32 of -7 reads "-7i", a double
    // has no suffix, and an empty variant differs from an empty text. 1e300 appears with 17
    // significant digits, enough to tell any two doubles apart.
    const Case cases[] = {
        {"text", Variant("Номер участка"), "Номер участка"},
        {"empty text", Variant(""), ""},
        {"double", Variant(-0.125), "-0.125"},
        {"large double", Variant(1e300), "1.0000000000000001e+300"},
        {"int32", Variant(int32_t(-7)), "-7i"},
        {"bool true", Variant::fromBool(true), "true"},
        {"bool false", Variant::fromBool(false), "false"},
        {"empty", Variant(), "<empty>"},
        {"object", Variant(local), "<object>"},
        {"null object", Variant(ComPtr<IUnknown>()), "<null object>"},
    };
    auto sem = object()->SemData();
    for (const auto& c : cases) {
        sem->SetValue("v", c.name, c.value, 0);
        EXPECT_EQ(sem->GetText("v", c.name, 0), c.arrived) << c.name;
    }
}

// An object stored by the host keeps our export alive; overwriting it there
// releases it here.
TEST_F(RemoteHost, ObjectInVariantIsReleasedWhenTheHostDropsIt)
{
    auto sem = object()->SemData();
    {
        // Goes out of scope right after the call, so from then on only the export made for the
        // host keeps the object alive.
        ComPtr<IUnknown> local(static_cast<IUnknown*>(new testhost::TStyle("local")));
        sem->SetValue("v", "o", Variant(local), 0);
    }
    EXPECT_EQ(conn_->exportedCount(), 1u);
    sem->SetValue("v", "o", Variant(), 0);
    // The host's release is a message of its own and may come after the answer to SetValue, so the
    // count is polled.
    EXPECT_TRUE(waitUntil([&] { return conn_->exportedCount() == 0; }))
        << "the host's proxy released the object";
}

// One failing call and everything the OleError raised on this side has to carry, so that nothing
// of the host's error is lost on the way.
struct Failure {
    const char* name;
    std::function<void(IVarkoApplication&)> run;
    HRESULT status;
    std::string description, source, iid;
    uint32_t helpContext;
};

// Test names say what a row is; gtest would print its bytes.
void PrintTo(const Failure& row, std::ostream* os)
{
    *os << row.name;
}

class RemoteHostFailures : public RemoteHost, public ::testing::WithParamInterface<Failure> {};

TEST_P(RemoteHostFailures, RaiseTheHostsError)
{
    const Failure& f = GetParam();
    try {
        f.run(*app_);
        FAIL() << "no error raised";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), f.status);
        EXPECT_EQ(e.description(), f.description);
        EXPECT_EQ(e.source(), f.source);
        EXPECT_EQ(e.iid(), f.iid);
        EXPECT_EQ(e.helpContext(), f.helpContext);
    }
    // The connection goes on working after a failure.
    EXPECT_EQ(app_->Selection()->Count(), 1);
}

// ForeignException covers an exception that is not an OleError: it arrives as E_UNEXPECTED with
// its text kept, and with source, interface and help context empty.
const Failure kFailures[] = {
    {"UnknownObject",
     [](IVarkoApplication& a) { a.ActiveDb()->MapObjects()->GetObject("NOPE"); },
     testhost::kNoSuchObject, "Объект «NOPE» не найден", "Varko.Application", IID_IVarkoMapObject, 4711},
    {"SelectionIndex", [](IVarkoApplication& a) { a.Selection()->Ids(5); }, DISP_E_BADINDEX,
     "Selection index 5 out of range", "Varko.Application", IID_IVarkoApplication, 0},
    {"VertexIndex",
     [](IVarkoApplication& a) {
         double x, y, c;
         a.ActiveDb()->MapObjects()->GetObject("000100095C18")->Shapes()->Item(0)->Contour()->Item(0)->GetVertex(9, x, y, c);
     },
     DISP_E_BADINDEX, "Vertex index 9 out of range", "Varko", IID_IVarkoContourPart, 0},
    {"ForeignException", [](IVarkoApplication& a) { a.ActiveDb()->MapObjects()->AddObject(""); },
     E_UNEXPECTED, "empty layer", "", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Proxies, RemoteHostFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// References are counted per object: the same object handed out twice keeps
// one path with two references, and releasing every proxy frees them all.
TEST_F(RemoteHost, ReleasedProxiesFreeTheirExports)
{
    // Taken as a starting value, because the application object and the proxies used by the probe
    // are exports too.
    const std::string before = probe("exported");
    {
        auto s1 = app_->Selection();
        auto s2 = app_->Selection();
        auto db = app_->ActiveDb();
        EXPECT_EQ(std::stoi(probe("exported")), std::stoi(before) + 2) << "selection once, db once";
    }
    // Compared at once without polling, so the releases have to go out ahead of this call on the
    // same connection.
    EXPECT_EQ(probe("exported"), before);
}

TEST_F(RemoteHost, SlowHostGivesATimeoutThatSaysSo)
{
    // Fetched before the timeout is shortened, so only the slow call itself runs under the 300 ms
    // limit.
    auto sem = object()->SemData();
    conn_->setCallTimeout(std::chrono::milliseconds(300));
    try {
        sem->GetText("test", "sleep", 0);
        FAIL() << "no timeout";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), RPC_E_TIMEOUT);
        EXPECT_EQ(e.description(), "No answer to IVarkoSemData.GetText within 0.3 s");
    }
    // Restored before the next call, because the host is still asleep: of its 1500 ms about 1200
    // are left, and the call has to wait them out.
    conn_->setCallTimeout(kDefaultCallTimeout);
    EXPECT_EQ(sem->GetText("Участки", "Номер", 0), "17") << "the late answer is dropped";
}

// --- The host's side of an add-in ------------------------------------------------

class Addin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and a counter make the name unique, so neither the server of an earlier
        // test nor a second run on the same session bus can be taken for this one.
        progId_ = "KorvelTest.Addin" + std::to_string(getpid()) + "_" + std::to_string(++serial_);
        child_ = spawnSelf({"--serve-addin", progId_});
        // The name is taken last, once everything is exported.
        ASSERT_TRUE(waitUntil([&] { return hasOwner(); })) << "the add-in took its name";
    }
    void TearDown() override { killAndReap(child_); }
    bool hasOwner()
    {
        // sd-bus stores a boolean as an int, so a bool variable would be too small. A failed call
        // leaves 0 and counts as no owner yet.
        int has = 0;
        sd_bus_message* reply = nullptr;
        auto bus = sessionBus();
        if (sd_bus_call_method(bus->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               progId_.c_str()) >= 0) {
            sd_bus_message_read(reply, "b", &has);
            sd_bus_message_unref(reply);
        }
        return has != 0;
    }
    static inline int serial_ = 0;
    std::string progId_;
    pid_t child_ = -1;
};

TEST_F(Addin, StartExampleStopReleaseServesTheHostMeanwhile)
{
    ComPtr<testhost::Model> model(new testhost::Model);
    const uint32_t before = model->RefCount();
    {
        AddinClient a(progId_);
        EXPECT_EQ(a.interfaceName(), "KorvelTest.IAddin");
        a.Start(model);
        a.Example();  // the add-in calls AddObject and Count on us while we wait
        // The model lives in this process, so the effect of the add-in's call can be read
        // directly, without a proxy.
        EXPECT_EQ(model->db->objects->added, std::vector<std::string>{"from-example-1"});
        EXPECT_GT(model->RefCount(), before) << "the add-in holds the host";
        a.Stop();
        // The release is a separate message and may come after the answer to Stop.
        EXPECT_TRUE(waitUntil([&] { return model->RefCount() == before; }))
            << "Stop released the host's application object";
        a.release();
    }
    EXPECT_EQ(waitForExit(child_), 0) << "the add-in's server ends with its last object";
}

TEST_F(Addin, FailingExampleRaisesTheAddinsErrorInformation)
{
    AddinClient a(progId_);
    // Keeps the server running once a is released, since it ends only when no object is left.
    AddinClient b(progId_);
    EXPECT_EQ(a.connection(), b.connection()) << "one channel per ProgID";
    try {
        // Neither client has called Start, so the add-in has no host and Example fails.
        a.Example();
        FAIL() << "no error raised";
    } catch (const OleError& e) {
        EXPECT_EQ(e.status(), E_FAIL);
        EXPECT_EQ(e.description(), "Нет хоста");
        EXPECT_EQ(e.source(), "KorvelTest.Addin");
        EXPECT_EQ(e.iid(), "{11113CB1-E4AA-41C4-850C-0DE612D3014D}");
        EXPECT_EQ(e.helpContext(), 12u);
    }
    a.release();
    // The released client has no object to call any more and must raise an error, while b on the
    // same connection goes on working.
    EXPECT_THROW(a.Stop(), OleError);
    b.Stop();
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the role checks, because the child roles run its event loop too.
    QCoreApplication app(argc, argv);
    // spawnSelf starts this same program for the child roles, so they are picked out before gtest
    // sees the arguments. The second argument is a descriptor number for the host and a ProgID for
    // the add-in.
    if (argc == 3 && std::string(argv[1]) == "--serve-host")
        return serveHost(std::atoi(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--serve-addin")
        return serveAddin(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
