/*
 * Carries the Varko interfaces over D-Bus in both directions and gives the host a client for
 * add-ins. For each interface a proxy class turns C++ calls into bus calls, stubs turn incoming
 * calls back into C++ calls, and Remote<I>::info ties name, vtable and cast together. AddinClient
 * opens or reuses a channel to the add-in's class, creates one object there and forwards Start,
 * Example and Stop to it. The application passed to Start is what the add-in then works on through
 * the proxies. Method names, signatures, proxies and stubs must agree, as the compiler does not
 * compare them.
 */
#include "VarkoRemote.h"

#include <cstdlib>
#include <map>

namespace korvel {

namespace {

// Finds the C++ object behind a call. An object exported without this interface ends in an
// exception instead of a null reference.
template <class I>
I& self(void* userdata)
{
    I* object = target<I>(userdata);
    if (!object)
        throw OleError(std::string("The object does not implement ") + Remote<I>::info().name,
                       E_UNEXPECTED);
    return *object;
}

// The result is an I* hidden in a void*, so it may be cast back only to the same I. With several
// base classes another type could sit at a different address.
template <class I>
void* castTo(IUnknown* u)
{
    return dynamic_cast<I*>(u);
}

// Joins the interface's own methods with the bus side in ProxyBase. The inherited constructors let
// KORVEL_INFO create each proxy from just a RemoteRef.
template <class I>
class Proxy : public Counted<I>, public ProxyBase {
public:
    using ProxyBase::ProxyBase;

protected:
    // Passes the arguments on in the order given, which must be that of the method's IN signature.
    // The interface name comes from the same info as the vtable, so both sides use one spelling.
    template <class... A>
    Incoming invokeMember(const char* member, const A&... args)
    {
        return call(Remote<I>::info().name.c_str(), member, args...);
    }
};

// One handler: reads the arguments, calls the object, appends the results.
#define KORVEL_STUB(I, NAME, ...)                                                                 \
    int I##_##NAME(sd_bus_message* m, void* userdata, sd_bus_error*)                              \
    {                                                                                             \
        return serveCall(m, userdata, [userdata](Incoming& in, Outgoing& out) {                  \
            I& o = self<I>(userdata);                                                             \
            (void)in;                                                                             \
            (void)out;                                                                            \
            __VA_ARGS__;                                                                          \
        });                                                                                       \
    }

// Pastes the handler's name together from interface and method, so (IVarkoDb, MapObjects) needs a
// stub IVarkoDb_MapObjects. IN and OUT are D-Bus signatures.
#define KORVEL_METHOD(I, NAME, IN, OUT)                                                           \
    SD_BUS_METHOD(#NAME, IN, OUT, I##_##NAME, SD_BUS_VTABLE_UNPRIVILEGED)

#define KORVEL_INFO(I, ...)                                                                       \
    const InterfaceInfo& Remote<I>::info()                                                        \
    {                                                                                             \
        static const InterfaceInfo i{"Varko." #I,                                                 \
                                     {SD_BUS_VTABLE_START(0), __VA_ARGS__, SD_BUS_VTABLE_END},    \
                                     &castTo<I>};                                                 \
        return i;                                                                                 \
    }                                                                                             \
    ComPtr<I> Remote<I>::proxy(std::shared_ptr<RemoteRef> ref)                                    \
    {                                                                                             \
        return ComPtr<I>(new I##Proxy(std::move(ref)));                                           \
    }

// --- IVarkoApplication ---
class IVarkoApplicationProxy : public Proxy<IVarkoApplication> {
public:
    using Proxy::Proxy;
    // The reply holds an object reference, which object<I> turns into a pointer of the interface
    // named; that type must match what the other side returns.
    ComPtr<IVarkoSelection> Selection() override { return invokeMember("Selection").object<IVarkoSelection>(); }
    ComPtr<IVarkoDb> ActiveDb() override { return invokeMember("ActiveDb").object<IVarkoDb>(); }
};
// The stub's body is pasted into a lambda where o is the object, in the arguments and out the
// reply.
KORVEL_STUB(IVarkoApplication, Selection, out << o.Selection())
KORVEL_STUB(IVarkoApplication, ActiveDb, out << o.ActiveDb())

// --- IVarkoSelection ---
class IVarkoSelectionProxy : public Proxy<IVarkoSelection> {
public:
    using Proxy::Proxy;
    int32_t Count() override { return invokeMember("Count").int32(); }
    // The index goes out as an int32, matching "i", and the text comes back as "s".
    WideString Ids(int32_t i) override { return invokeMember("Ids", i).text(); }
};
KORVEL_STUB(IVarkoSelection, Count, out << o.Count())
KORVEL_STUB(IVarkoSelection, Ids, out << o.Ids(in.int32()))

// --- IVarkoDb ---
class IVarkoDbProxy : public Proxy<IVarkoDb> {
public:
    using Proxy::Proxy;
    ComPtr<IVarkoMapObjects> MapObjects() override { return invokeMember("MapObjects").object<IVarkoMapObjects>(); }
};
KORVEL_STUB(IVarkoDb, MapObjects, out << o.MapObjects())

// --- IVarkoMapObjects ---
class IVarkoMapObjectsProxy : public Proxy<IVarkoMapObjects> {
public:
    using Proxy::Proxy;
    ComPtr<IVarkoMapObject> GetObject(const WideString& id) override
    {
        return invokeMember("GetObject", id).object<IVarkoMapObject>();
    }
    ComPtr<IVarkoMapObject> AddObject(const WideString& layerId) override
    {
        return invokeMember("AddObject", layerId).object<IVarkoMapObject>();
    }
    // The method has no result, so the reply is dropped; the call is still made through the same
    // path as the others.
    void UpdateChanges() override { invokeMember("UpdateChanges"); }
};
KORVEL_STUB(IVarkoMapObjects, GetObject, out << o.GetObject(in.text()))
KORVEL_STUB(IVarkoMapObjects, AddObject, out << o.AddObject(in.text()))
KORVEL_STUB(IVarkoMapObjects, UpdateChanges, o.UpdateChanges())

// --- IVarkoMapObject ---
class IVarkoMapObjectProxy : public Proxy<IVarkoMapObject> {
public:
    using Proxy::Proxy;
    // Each coordinate is a bus call of its own, so reading all four corners' values costs four
    // calls.
    double X1() override { return invokeMember("X1").number(); }
    double Y1() override { return invokeMember("Y1").number(); }
    double X2() override { return invokeMember("X2").number(); }
    double Y2() override { return invokeMember("Y2").number(); }
    ComPtr<IVarkoShapes> Shapes() override { return invokeMember("Shapes").object<IVarkoShapes>(); }
    ComPtr<IVarkoSemData> SemData() override { return invokeMember("SemData").object<IVarkoSemData>(); }
    ComPtr<IVarkoIdList> LinkedObjects() override
    {
        return invokeMember("LinkedObjects").object<IVarkoIdList>();
    }
};
KORVEL_STUB(IVarkoMapObject, X1, out << o.X1())
KORVEL_STUB(IVarkoMapObject, Y1, out << o.Y1())
KORVEL_STUB(IVarkoMapObject, X2, out << o.X2())
KORVEL_STUB(IVarkoMapObject, Y2, out << o.Y2())
KORVEL_STUB(IVarkoMapObject, Shapes, out << o.Shapes())
KORVEL_STUB(IVarkoMapObject, SemData, out << o.SemData())
KORVEL_STUB(IVarkoMapObject, LinkedObjects, out << o.LinkedObjects())

// --- IVarkoIdList ---
class IVarkoIdListProxy : public Proxy<IVarkoIdList> {
public:
    using Proxy::Proxy;
    int32_t Count() override { return invokeMember("Count").int32(); }
    WideString Id(int32_t i) override { return invokeMember("Id", i).text(); }
};
KORVEL_STUB(IVarkoIdList, Count, out << o.Count())
KORVEL_STUB(IVarkoIdList, Id, out << o.Id(in.int32()))

// --- IVarkoShapes ---
class IVarkoShapesProxy : public Proxy<IVarkoShapes> {
public:
    using Proxy::Proxy;
    int32_t Count() override { return invokeMember("Count").int32(); }
    ComPtr<IVarkoShape> Item(int32_t i) override { return invokeMember("Item", i).object<IVarkoShape>(); }
    // index comes before styleId, as in the signature "is".
    ComPtr<IVarkoShape> Insert(int32_t index, const WideString& styleId) override
    {
        return invokeMember("Insert", index, styleId).object<IVarkoShape>();
    }
};
// The stub for Insert reads index into a local first. C++ does not fix the order in which function
// arguments are evaluated, and two reads of in within one call could take the text before the
// number.
KORVEL_STUB(IVarkoShapes, Count, out << o.Count())
KORVEL_STUB(IVarkoShapes, Item, out << o.Item(in.int32()))
KORVEL_STUB(IVarkoShapes, Insert, const int32_t index = in.int32(); out << o.Insert(index, in.text()))

// --- IVarkoShape ---
class IVarkoShapeProxy : public Proxy<IVarkoShape> {
public:
    using Proxy::Proxy;
    ComPtr<IVarkoContour> Contour() override { return invokeMember("Contour").object<IVarkoContour>(); }
    ComPtr<IVarkoStyle> Style() override { return invokeMember("Style").object<IVarkoStyle>(); }
    // Travels as "n", a 16-bit integer, and not as the D-Bus boolean "b".
    VariantBool HasContour() override { return invokeMember("HasContour").boolean(); }
};
KORVEL_STUB(IVarkoShape, Contour, out << o.Contour())
KORVEL_STUB(IVarkoShape, Style, out << o.Style())
KORVEL_STUB(IVarkoShape, HasContour, out << o.HasContour())

// --- IVarkoStyle ---
class IVarkoStyleProxy : public Proxy<IVarkoStyle> {
public:
    using Proxy::Proxy;
    WideString Name() override { return invokeMember("Name").text(); }
};
KORVEL_STUB(IVarkoStyle, Name, out << o.Name())

// --- IVarkoContour ---
class IVarkoContourProxy : public Proxy<IVarkoContour> {
public:
    using Proxy::Proxy;
    int32_t Count() override { return invokeMember("Count").int32(); }
    ComPtr<IVarkoContourPart> Item(int32_t i) override
    {
        return invokeMember("Item", i).object<IVarkoContourPart>();
    }
    ComPtr<IVarkoContourPart> Insert(int32_t index) override
    {
        return invokeMember("Insert", index).object<IVarkoContourPart>();
    }
};
KORVEL_STUB(IVarkoContour, Count, out << o.Count())
KORVEL_STUB(IVarkoContour, Item, out << o.Item(in.int32()))
KORVEL_STUB(IVarkoContour, Insert, out << o.Insert(in.int32()))

// --- IVarkoContourPart ---
class IVarkoContourPartProxy : public Proxy<IVarkoContourPart> {
public:
    using Proxy::Proxy;
    int32_t VertexCount() override { return invokeMember("VertexCount").int32(); }
    // One call returns all three values, as "ddd".
    void GetVertex(int32_t i, double& x, double& y, double& convexity) override
    {
        // The reply is kept in a variable because each number() takes the next value from it. The
        // three reads must follow the order in which the stub writes x, y and convexity.
        Incoming r = invokeMember("GetVertex", i);
        x = r.number();
        y = r.number();
        convexity = r.number();
    }
    // The signature is "iddd": the index, then the three doubles in the order of the parameters.
    void InsertVertex(int32_t index, double x, double y, double convexity) override
    {
        invokeMember("InsertVertex", index, x, y, convexity);
    }
    VariantBool Closed() override { return invokeMember("Closed").boolean(); }
    void SetClosed(VariantBool closed) override { invokeMember("SetClosed", closed); }
    double Area() override { return invokeMember("Area").number(); }
    double Perimeter() override { return invokeMember("Perimeter").number(); }
};
// In the stub for GetVertex the locals take the object's output parameters and are then appended
// in the order the proxy reads them. InsertVertex reads all but its last value into locals, so the
// read left in the call itself is the final one.
KORVEL_STUB(IVarkoContourPart, VertexCount, out << o.VertexCount())
KORVEL_STUB(IVarkoContourPart, GetVertex, double x = 0, y = 0, c = 0; o.GetVertex(in.int32(), x, y, c);
            out << x << y << c)
KORVEL_STUB(IVarkoContourPart, InsertVertex, const int32_t index = in.int32(); const double x = in.number();
            const double y = in.number(); o.InsertVertex(index, x, y, in.number()))
KORVEL_STUB(IVarkoContourPart, Closed, out << o.Closed())
KORVEL_STUB(IVarkoContourPart, SetClosed, o.SetClosed(in.boolean()))
KORVEL_STUB(IVarkoContourPart, Area, out << o.Area())
KORVEL_STUB(IVarkoContourPart, Perimeter, out << o.Perimeter())

// --- IVarkoSemData ---
class IVarkoSemDataProxy : public Proxy<IVarkoSemData> {
public:
    using Proxy::Proxy;
    WideString GetText(const WideString& table, const WideString& field, int32_t row) override
    {
        return invokeMember("GetText", table, field, row).text();
    }
    // The value travels as a D-Bus variant between the field and the row, hence "ssvi".
    void SetValue(const WideString& table, const WideString& field, const Variant& value,
                  int32_t row) override
    {
        invokeMember("SetValue", table, field, value, row);
    }
};
// Table and field are read into locals before the call to keep the wire order; only the row, the
// last argument, is read inside it.
KORVEL_STUB(IVarkoSemData, GetText, const std::string table = in.text(); const std::string field = in.text();
            out << o.GetText(table, field, in.int32()))
KORVEL_STUB(IVarkoSemData, SetValue, const std::string table = in.text(); const std::string field = in.text();
            const Variant value = in.variant(); o.SetValue(table, field, value, in.int32()))

} // namespace

// The vtables as seen on the bus. In the signatures "o" is an object, "i" an int32, "s" a string,
// "d" a double, "n" a 16-bit integer and "v" a variant. Each must match what its stub reads and
// appends: InsertVertex with "iddd" reads one int32 and three numbers and answers with nothing.
KORVEL_INFO(IVarkoApplication,
            KORVEL_METHOD(IVarkoApplication, Selection, "", "o"),
            KORVEL_METHOD(IVarkoApplication, ActiveDb, "", "o"))
KORVEL_INFO(IVarkoSelection,
            KORVEL_METHOD(IVarkoSelection, Count, "", "i"),
            KORVEL_METHOD(IVarkoSelection, Ids, "i", "s"))
KORVEL_INFO(IVarkoDb, KORVEL_METHOD(IVarkoDb, MapObjects, "", "o"))
KORVEL_INFO(IVarkoMapObjects,
            KORVEL_METHOD(IVarkoMapObjects, GetObject, "s", "o"),
            KORVEL_METHOD(IVarkoMapObjects, AddObject, "s", "o"),
            KORVEL_METHOD(IVarkoMapObjects, UpdateChanges, "", ""))
KORVEL_INFO(IVarkoMapObject,
            KORVEL_METHOD(IVarkoMapObject, X1, "", "d"),
            KORVEL_METHOD(IVarkoMapObject, Y1, "", "d"),
            KORVEL_METHOD(IVarkoMapObject, X2, "", "d"),
            KORVEL_METHOD(IVarkoMapObject, Y2, "", "d"),
            KORVEL_METHOD(IVarkoMapObject, Shapes, "", "o"),
            KORVEL_METHOD(IVarkoMapObject, SemData, "", "o"),
            KORVEL_METHOD(IVarkoMapObject, LinkedObjects, "", "o"))
KORVEL_INFO(IVarkoIdList,
            KORVEL_METHOD(IVarkoIdList, Count, "", "i"),
            KORVEL_METHOD(IVarkoIdList, Id, "i", "s"))
KORVEL_INFO(IVarkoShapes,
            KORVEL_METHOD(IVarkoShapes, Count, "", "i"),
            KORVEL_METHOD(IVarkoShapes, Item, "i", "o"),
            KORVEL_METHOD(IVarkoShapes, Insert, "is", "o"))
KORVEL_INFO(IVarkoShape,
            KORVEL_METHOD(IVarkoShape, Contour, "", "o"),
            KORVEL_METHOD(IVarkoShape, Style, "", "o"),
            KORVEL_METHOD(IVarkoShape, HasContour, "", "n"))
KORVEL_INFO(IVarkoStyle, KORVEL_METHOD(IVarkoStyle, Name, "", "s"))
KORVEL_INFO(IVarkoContour,
            KORVEL_METHOD(IVarkoContour, Count, "", "i"),
            KORVEL_METHOD(IVarkoContour, Item, "i", "o"),
            KORVEL_METHOD(IVarkoContour, Insert, "i", "o"))
KORVEL_INFO(IVarkoContourPart,
            KORVEL_METHOD(IVarkoContourPart, VertexCount, "", "i"),
            KORVEL_METHOD(IVarkoContourPart, GetVertex, "i", "ddd"),
            KORVEL_METHOD(IVarkoContourPart, InsertVertex, "iddd", ""),
            KORVEL_METHOD(IVarkoContourPart, Closed, "", "n"),
            KORVEL_METHOD(IVarkoContourPart, SetClosed, "n", ""),
            KORVEL_METHOD(IVarkoContourPart, Area, "", "d"),
            KORVEL_METHOD(IVarkoContourPart, Perimeter, "", "d"))
KORVEL_INFO(IVarkoSemData,
            KORVEL_METHOD(IVarkoSemData, GetText, "ssi", "s"),
            KORVEL_METHOD(IVarkoSemData, SetValue, "ssvi", ""))

void registerVarkoInterfaces()
{
    // Runs once for the factory and again for each AddinClient, so registration has to bear
    // repetition; the pointers are the same each time. A new interface must be added to this list
    // as well as given a KORVEL_INFO.
    for (const InterfaceInfo* info :
         {&Remote<IVarkoApplication>::info(), &Remote<IVarkoSelection>::info(),
          &Remote<IVarkoDb>::info(), &Remote<IVarkoMapObjects>::info(),
          &Remote<IVarkoMapObject>::info(), &Remote<IVarkoIdList>::info(),
          &Remote<IVarkoShapes>::info(), &Remote<IVarkoShape>::info(),
          &Remote<IVarkoStyle>::info(), &Remote<IVarkoContour>::info(),
          &Remote<IVarkoContourPart>::info(), &Remote<IVarkoSemData>::info()})
        registerInterface(info);
}

// --- The host's side of an add-in ---------------------------------------------

namespace {

// Returned by reference so that sessionBus can put a new connection in place of a closed one.
std::shared_ptr<Connection>& sessionSlot()
{
    // Never destroyed: at exit libsystemd may already have torn down what
    // closing a connection needs.
    static auto* session = new std::shared_ptr<Connection>;
    return *session;
}

// Open channels by ProgID, shared by clients of the same class. The pointers are weak, so the map
// keeps no channel alive; an expired entry stays until the next client of that ProgID replaces it.
std::map<std::string, std::weak_ptr<Connection>>& channels()
{
    static std::map<std::string, std::weak_ptr<Connection>> map;
    return map;
}

// What an activated add-in needs to open its windows where the host's are.
void handOverDisplay(const std::shared_ptr<Connection>& session)
{
    static bool done = false;
    if (done)
        return;
    // Set before the attempt, so there is one try for the whole process, even if it fails or no
    // variable is set.
    done = true;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(session->bus(), &m, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "UpdateActivationEnvironment") < 0)
        return;
    // An array of string pairs, a{ss} in full. It must be closed again before the message can be
    // sent.
    sd_bus_message_open_container(m, 'a', "{ss}");
    int count = 0;
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"}) {
        // Variables that are not set are left out instead of being sent as empty, so they do not
        // overwrite what the bus already has.
        if (const char* value = std::getenv(name)) {
            sd_bus_message_append(m, "{ss}", name, value);
            ++count;
        }
    }
    sd_bus_message_close_container(m);
    // A bus that refuses (a system-wide one) just keeps its environment.
    if (count > 0)
        sd_bus_call(session->bus(), m, 0, nullptr, nullptr);
    // Drops the reference that creating the message gave, whether or not it was sent.
    sd_bus_message_unref(m);
    // While sd_bus_call waits for its reply it may read and queue other messages, and for those
    // the socket alone no longer signals anything.
    session->rearm();
}

} // namespace

// Opens the session connection on first use and again once it has closed. Those who still hold the
// old one keep it; only later callers get the new one.
std::shared_ptr<Connection> sessionBus()
{
    auto& session = sessionSlot();
    if (!session || !session->isOpen())
        session = Connection::openSession();
    return session;
}

// Either joins the channel another client of this class has open or makes a new one, then creates
// the remote object on it. If a step throws, no object is left half built.
AddinClient::AddinClient(const std::string& progId) : progId_(progId)
{
    // Comes first because the add-in will call back into the application through these interfaces.
    registerVarkoInterfaces();
    std::shared_ptr<Connection> channel = channels()[progId].lock();
    if (!channel || !channel->isOpen()) {
        auto session = sessionBus();
        // Must precede connectToClass: a process started by the bus gets the activation
        // environment as it is at that moment.
        handOverDisplay(session);
        channel = connectToClass(session, progId);
        channels()[progId] = channel;
    }
    // createInstance also gives the name of the interface to call, which is kept for every later
    // call.
    auto [ref, iface] = createInstance(channel, "", progId);
    interface_ = std::move(iface);
    object_ = std::make_unique<ProxyBase>(std::move(ref));
}

// An exception must not leave a destructor, as that would end the program.
AddinClient::~AddinClient()
{
    try {
        release();
    } catch (const OleError&) {
        // The add-in's process is gone; so is the object.
    }
}

// Null once the object has been released.
std::shared_ptr<Connection> AddinClient::connection() const
{
    return object_ ? object_->remoteRef()->connection() : nullptr;
}

// Builds and sends one call. A null app means a call without arguments, otherwise the application
// is the single one. After release it throws instead of sending.
Incoming AddinClient::call(const char* member, const ComPtr<IVarkoApplication>* app, bool serving)
{
    if (!object_)
        throw OleError("The " + progId_ + " object is already released", E_UNEXPECTED);
    Outgoing out = object_->newCall(interface_.c_str(), member);
    if (app)
        out << *app;
    // The serving form is for calls during which the add-in may need answers from this process.
    return serving ? object_->invokeServing(out) : object_->invoke(out);
}

void AddinClient::Start(const ComPtr<IVarkoApplication>& app)
{
    call("Start", &app, false);
}

void AddinClient::Example()
{
    // Serving, because the add-in replies only after its window is gone, and until then the window
    // may use the host's application.
    call("Example", nullptr, true);
}

void AddinClient::Stop()
{
    call("Stop", nullptr, false);
}

// May be called more than once; the destructor calls it too, and any call after the first does
// nothing.
void AddinClient::release()
{
    if (!object_)
        return;
    // Proxies share the reference only inside this object.
    std::unique_ptr<ProxyBase> object = std::move(object_);
    // object_ is already empty here, so if this throws, the client still counts as released and
    // the destructor does not try again.
    object->remoteRef()->releaseNow();
}

} // namespace korvel
