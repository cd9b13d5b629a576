#pragma once

// The host's interfaces across processes, and the host's side of an add-in.
// Library `varko_remote` (link it; it brings korvel_automation and varko_tlb).
//
// Serving the host model (in varko): nothing to register by hand. Any object
// implementing the interfaces of Varko_TLB.h is exported when it is passed to
// another process, e.g. as the argument of AddinClient::Start. Its methods are
// then served on the main thread from the Qt event loop (a QApplication must
// be running), also while AddinClient::Example waits. An OleError thrown by a
// method reaches the caller with its status, description, source, IID and help
// context; any other exception arrives as E_UNEXPECTED with its what().
//
// Calling the host (in korvel): the IVarkoApplication handed to Start is a
// proxy; every method blocks until the host answers (at most 60 s, then
// OleError RPC_E_TIMEOUT saying so) and throws OleError when the host fails.
//
// Starting an add-in (in varko):
//
//     AddinClient addin("Korvel.AX_Object");  // activates korvel if needed
//     addin.Start(ComPtr<IVarkoApplication>(model));
//     addin.Example();                        // returns when the window is closed
//     addin.Stop();
//     addin.release();                        // or let `addin` go out of scope
//
// Each method throws OleError with the add-in's error information. The
// objects of one ProgID share one peer-to-peer channel per process; the first
// creation hands the add-in's server this process's display environment
// (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, QT_QPA_PLATFORM) for
// activation, since a session bus started without them cannot pass them on.
//
// On the wire each interface IVarkoX is the D-Bus interface "Varko.IVarkoX";
// methods keep their names, property-like operations are methods too
// (Count, Ids, Closed, SetClosed, ...); see platform/automation/Remote.h.

#include "Remote.h"
#include "Varko_TLB.h"

#include <memory>
#include <string>

namespace korvel {

#define KORVEL_REMOTE_INTERFACE(I)                                                                \
    template <>                                                                                   \
    struct Remote<I> {                                                                            \
        static const InterfaceInfo& info();                                                       \
        static ComPtr<I> proxy(std::shared_ptr<RemoteRef> ref);                                   \
    };

KORVEL_REMOTE_INTERFACE(IVarkoApplication)
KORVEL_REMOTE_INTERFACE(IVarkoSelection)
KORVEL_REMOTE_INTERFACE(IVarkoDb)
KORVEL_REMOTE_INTERFACE(IVarkoMapObjects)
KORVEL_REMOTE_INTERFACE(IVarkoMapObject)
KORVEL_REMOTE_INTERFACE(IVarkoIdList)
KORVEL_REMOTE_INTERFACE(IVarkoShapes)
KORVEL_REMOTE_INTERFACE(IVarkoShape)
KORVEL_REMOTE_INTERFACE(IVarkoStyle)
KORVEL_REMOTE_INTERFACE(IVarkoContour)
KORVEL_REMOTE_INTERFACE(IVarkoContourPart)
KORVEL_REMOTE_INTERFACE(IVarkoSemData)

#undef KORVEL_REMOTE_INTERFACE

// Makes every host interface known to the exporters, so that an object known
// only as IUnknown (a Variant's object) is served with all it implements.
void registerVarkoInterfaces();

// The session bus connection of this process (opened on first use, reopened
// when lost). Throws OleError.
std::shared_ptr<Connection> sessionBus();

// One object of an add-in in another process.
class AddinClient {
public:
    // Creates an object of the add-in class `progId`. Throws OleError.
    explicit AddinClient(const std::string& progId);
    ~AddinClient();
    AddinClient(const AddinClient&) = delete;
    AddinClient& operator=(const AddinClient&) = delete;

    // Hands the add-in the host's application object (null empties it).
    void Start(const ComPtr<IVarkoApplication>& app);
    // Lets the add-in open its window; returns when the window has closed.
    // No time limit; this process goes on serving calls meanwhile. Not to be
    // called from inside a call that this process is serving.
    void Example();
    // Lets the add-in release the application object.
    void Stop();
    // Releases the object and waits until the add-in has let it go (the
    // destructor does the same); later calls throw.
    void release();

    // The add-in's default interface on the wire, e.g. "Korvel.IAX_Object".
    const std::string& interfaceName() const { return interface_; }
    // The peer-to-peer channel the object lives on.
    std::shared_ptr<Connection> connection() const;

private:
    Incoming call(const char* member, const ComPtr<IVarkoApplication>* app, bool serving);
    std::string progId_;
    std::string interface_;
    std::unique_ptr<ProxyBase> object_;
};

} // namespace korvel
