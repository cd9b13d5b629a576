/*
 * Implements the add-in's object and puts it on the bus. CreateAX_ObjectFactory checks the type
 * library against the table of handlers, builds the vtable from it and returns a class object that
 * makes TAX_Object instances. An incoming call reaches a handler, which finds the object through
 * its exported interfaces and calls the method. The methods turn exceptions into a status, and
 * check turns a failed status back into an exception for the bus layer. A process-wide count of
 * live objects triggers the last-release handler.
 */
#include "UAX_Object.h"

#include "UMain.h"
#include "VarkoRemote.h"

#include <QCoreApplication>

namespace korvel {

namespace {

// A plain int without locking, so objects must be created and destroyed on one thread.
int& objects()
{
    static int n = 0;
    return n;
}

std::function<void()>& lastReleaseHandler()
{
    static std::function<void()> handler;
    return handler;
}

} // namespace

TAX_Object::TAX_Object()
{
    ++objects();
}

TAX_Object::~TAX_Object()
{
    // The host's application is let go before the count falls, so the last-release handler never
    // runs while this object still holds it.
    FApp = nullptr;
    if (--objects() == 0 && lastReleaseHandler()) {
        // Not from inside the release: the caller may still be unwinding.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                // Asked again when the queued call runs: a new object may have been created since,
                // or the handler replaced by an empty one.
                if (objects() == 0 && lastReleaseHandler())
                    lastReleaseHandler()();
            },
            Qt::QueuedConnection);
    }
}

// Keeps the application until Stop, another Start or the destructor; a second Start simply
// replaces it.
HRESULT TAX_Object::Start(const ComPtr<IVarkoApplication>& theVarkoApp)
{
    try {
        FApp = theVarkoApp;
        return S_OK;
    } catch (...) {
        return HandleSafeCallException(std::current_exception());
    }
}

HRESULT TAX_Object::Stop()
{
    try {
        FApp = nullptr;
        return S_OK;
    } catch (...) {
        return HandleSafeCallException(std::current_exception());
    }
}

HRESULT TAX_Object::Example()
{
    try {
        // FApp is whatever Start left; after Stop it is empty.
        ShowToolWindow(FApp);
        return S_OK;
    } catch (...) {
        return HandleSafeCallException(std::current_exception());
    }
}

// Rethrows the error to sort it by type. Whatever is caught, the result is a failure status, and
// the error information is set before returning.
HRESULT HandleSafeCallException(std::exception_ptr error)
{
    HRESULT status = E_UNEXPECTED;
    std::string message = "Unknown error";
    uint32_t helpContext = 0;
    try {
        std::rethrow_exception(error);
    } catch (const OleError& e) {
        // Failure codes are negative. An OleError carrying 0 or a positive status is still
        // answered with E_UNEXPECTED, but keeps its own message and help context.
        if (e.status() < 0)
            status = e.status();
        message = e.what();
        helpContext = e.helpContext();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    SetErrorInfo({IID_IAX_Object, AX_ObjectProgID, message, helpContext});
    return status;
}

int ObjectCount()
{
    return objects();
}

void SetLastReleaseHandler(std::function<void()> handler)
{
    lastReleaseHandler() = std::move(handler);
}

// --- The class factory --------------------------------------------------------

namespace {

// The bus name taken from the library. CreateAX_ObjectFactory must have set it before a handler
// runs, as axObject looks the object up by it.
std::string& servedInterface()
{
    static std::string name;
    return name;
}

IAX_Object& axObject(void* userdata)
{
    auto* exported = static_cast<Connection::Exported*>(userdata);
    auto it = exported->interfaces.find(servedInterface());
    if (it == exported->interfaces.end() || !it->second)
        throw OleError("The object is not an AX_Object", E_UNEXPECTED);
    // The cast from void* holds only for a pointer stored as exactly IAX_Object*, which is what
    // info.cast yields.
    return *static_cast<IAX_Object*>(it->second);
}

// Success codes other than S_OK pass as well, since only FAILED is tested.
void check(HRESULT hr)
{
    if (FAILED(hr))
        throw OleErrorFromStatus(hr);
}

int StartHandler(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    return serveCall(m, userdata, [userdata](Incoming& in, Outgoing&) {
        IAX_Object& o = axObject(userdata);
        check(o.Start(in.object<IVarkoApplication>()));
    });
}

int StopHandler(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    return serveCall(m, userdata, [userdata](Incoming&, Outgoing&) { check(axObject(userdata).Stop()); });
}

// Answered once the window is gone; the handler itself returns at once, so
// that the window's loop serves this connection like any other.
int ExampleHandler(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // Looked up now and captured by value, so the delayed call has its own pointer and does not go
    // through userdata again.
    ComPtr<IAX_Object> keep(&axObject(userdata));
    return serveLater(m, userdata, [keep](Incoming&, Outgoing&) { check(keep->Example()); });
}

struct Implemented {
    const char* name;
    const char* signature;
    sd_bus_message_handler_t handler;
};

// The signature is what the handler reads: "o" is an object path, here the application given to
// Start. A new method needs its row here and its entry in the type library, or the factory throws.
const Implemented kImplemented[] = {
    {"Start", "o", StartHandler},
    {"Stop", "", StopHandler},
    {"Example", "", ExampleHandler},
};

} // namespace

AX_ObjectFactory CreateAX_ObjectFactory(const TypeLibrary& library)
{
    const TypeLibrary::CoClass* coclass = nullptr;
    for (const auto& c : library.classes)
        if (c.name == "AX_Object")
            coclass = &c;
    if (!coclass)
        throw OleError("Type library " + library.name + " has no class AX_Object", E_UNEXPECTED);
    const TypeLibrary::Interface* iface = library.findInterface(coclass->defaultInterface);
    // Both name and IID are tied down: the class's default interface must carry the IID this code
    // was built with.
    if (!iface || iface->iid != IID_IAX_Object)
        throw OleError("Type library " + library.name + ": the default interface of AX_Object is not IAX_Object " +
                           IID_IAX_Object,
                       E_UNEXPECTED);

    // The vtable is built from the library, so the bus shows what it says.
    // Built once per factory and kept: connections refer to the vtable.
    auto& info = *new InterfaceInfo;
    auto& names = *new std::vector<std::string>;
    info.name = iface->busName;
    // Two strings for each method, its name and its signature.
    names.reserve(iface->methods.size() * 2);
    info.vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const auto& method : iface->methods) {
        const Implemented* impl = nullptr;
        for (const auto& i : kImplemented)
            if (method.name == i.name)
                impl = &i;
        if (!impl)
            throw OleError("Type library " + library.name + ": " + iface->name + "." + method.name +
                               " is not implemented by TAX_Object",
                           E_UNEXPECTED);
        if (method.inSignature() != impl->signature)
            throw OleError("Type library " + library.name + ": the arguments of " + iface->name + "." +
                               method.name + " are \"" + method.inSignature() + "\", TAX_Object takes \"" +
                               impl->signature + "\"",
                           E_UNEXPECTED);
        names.push_back(method.name);
        names.push_back(method.inSignature());
    }
    // Every library method has a row in the table by now, so a smaller count means that one of the
    // rows is not described.
    if (iface->methods.size() != std::size(kImplemented))
        throw OleError("Type library " + library.name + ": " + iface->name + " lacks methods of TAX_Object",
                       E_UNEXPECTED);
    // A second pass, because the vtable keeps raw c_str pointers: they are taken once names has
    // stopped growing. Method 1 uses names[2] and names[3]. The empty result signature means that
    // replies carry no values.
    for (size_t i = 0; i < iface->methods.size(); ++i) {
        const auto& method = iface->methods[i];
        sd_bus_message_handler_t handler = nullptr;
        for (const auto& impl : kImplemented)
            if (method.name == impl.name)
                handler = impl.handler;
        info.vtable.push_back(SD_BUS_METHOD(names[2 * i].c_str(), names[2 * i + 1].c_str(), "", handler,
                                            SD_BUS_VTABLE_UNPRIVILEGED));
    }
    info.vtable.push_back(SD_BUS_VTABLE_END);
    // Gives null for an object that is not an IAX_Object.
    info.cast = [](IUnknown* u) -> void* { return dynamic_cast<IAX_Object*>(u); };
    servedInterface() = info.name;
    registerInterface(&info);
    registerVarkoInterfaces();

    AX_ObjectFactory f;
    f.className = coclass->name;
    f.description = coclass->helpString;
    f.progId = library.progId(*coclass);
    f.clsid = coclass->clsid;
    // The lambda captures nothing from the library, so the factory does not depend on the library
    // staying alive.
    f.classObject = std::make_unique<ClassObject>(
        f.progId, info.name, [] { return ComPtr<IUnknown>(static_cast<IUnknown*>(new TAX_Object)); });
    return f;
}

} // namespace korvel
