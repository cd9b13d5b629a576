// The program's main: start mode, registration, the class object, the main
// window and the end of the process.

#include "Connection.h"
#include "Korvel_TLB.h"
#include "Registry.h"
#include "StartMode.h"
#include "TypeLibrary.h"
#include "UAX_Object.h"
#include "UMain.h"
#include "UiService.h"

#include <QApplication>
#include <QCloseEvent>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace korvel;

namespace {

// Qt aborts when it finds no display; say so instead.
bool HasDisplay()
{
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    if (set("QT_QPA_PLATFORM")) {
        const std::string platform = std::getenv("QT_QPA_PLATFORM");
        if (platform.rfind("xcb", 0) == 0)
            return set("DISPLAY");
        if (platform.rfind("wayland", 0) == 0)
            return set("WAYLAND_DISPLAY");
        return true;  // offscreen, minimal, vnc, ...
    }
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void Report(const std::string& message)
{
    std::fprintf(stderr, "korvel: %s\n", message.c_str());
}

// Closing the main window while clients hold objects asks first.
class MainWindowGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close && ObjectCount() > 0) {
            const bool close = ui().confirm(
                static_cast<QWidget*>(watched), QStringLiteral("Korvel"),
                QStringLiteral("Clients still hold objects of this program, and closing it may "
                               "make them fail.\n\nClose the program anyway?"));
            if (!close) {
                event->ignore();
                return true;
            }
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Module initialization: the start mode, then the class factory, which
    // loads the type library from the executable's resources.
    const StartMode mode = FindStartMode(std::vector<std::string>(argv + 1, argv + argc));
    Q_INIT_RESOURCE(Korvel);
    std::optional<TypeLibrary> library;
    std::optional<AX_ObjectFactory> factory;
    std::string libraryError;
    try {
        library = LoadTypeLibrary(QString::fromLatin1(KorvelTypeLibraryResource));
        factory = CreateAX_ObjectFactory(*library);
    } catch (const OleError& e) {
        libraryError = e.what();
    }
    const std::string executable = ExecutablePath();

    if (mode == StartMode::RegServer || mode == StartMode::UnregServer) {
        if (!factory) {
            Report(libraryError);
            return 1;
        }
        const ServerClass cls{factory->clsid, factory->progId, factory->description};
        try {
            if (mode == StartMode::RegServer)
                RegisterServer(*library, cls, executable, RegistryPath(), ServiceDirectory());
            else
                UnregisterServer(*library, cls, RegistryPath(), ServiceDirectory());
        } catch (const OleError& e) {
            Report(e.what());
            return 1;
        }
        return 0;
    }

    if (!HasDisplay()) {
        Report("no display to show the window on: set DISPLAY (or WAYLAND_DISPLAY), or "
               "QT_QPA_PLATFORM=offscreen");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!factory) {
        Report(libraryError);
        ui().showError(nullptr, QString::fromStdString(libraryError));
        return 1;
    }
    const ServerClass cls{factory->clsid, factory->progId, factory->description};
    try {
        RegisterServer(*library, cls, executable, RegistryPath(), ServiceDirectory());
    } catch (const OleError&) {
        // A user without write access still gets a working server.
    }

    // The class object: everything exported first, the bus name taken last,
    // so that no call arrives before the server can answer it.
    std::shared_ptr<Connection> session;
    try {
        session = Connection::openSession();
        factory->classObject->registerOn(session);
        factory->classObject->resume();
    } catch (const OleError& e) {
        Report(e.what());
        if (mode == StartMode::Automation) {
            ui().showError(nullptr, QString::fromStdString(e.what()));
            return 1;
        }
        // A standalone start still gives the user the window.
    }
    if (session)
        session->onClosed([] { QCoreApplication::quit(); });
    if (mode == StartMode::Automation)
        SetLastReleaseHandler([] { QCoreApplication::quit(); });

    auto* form = new TForm1();
    MainWindowGuard guard;
    form->installEventFilter(&guard);
    QObject::connect(form, &TForm1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    form->show();
    const int status = app.exec();

    factory->classObject->revoke();
    SetLastReleaseHandler(nullptr);
    delete form;
    ReleaseModuleState();
    return status;
}
