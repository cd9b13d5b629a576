// varko: the host GIS stand-in. Opens a map (or makes the demo map), can list
// it as JSON for scripts, and otherwise shows it in a window.

#include "AddinRun.h"
#include "DemoMap.h"
#include "HostBus.h"
#include "MapJson.h"
#include "VarkoOptions.h"
#include "VarkoRemote.h"
#include "VarkoWindow.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace korvel;

namespace {

// Any one of these variables, if set and not empty, counts as a display. It is asked before
// QApplication is built, because Qt ends the process itself when it cannot start a platform
// plugin.
bool haveDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v)
            return true;
    return false;
}

// Replaces the file's content. The stream is closed before it is tested, since buffered bytes may
// fail to reach the disk only at that point.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out)
        throw std::runtime_error("файл «" + path + "» не записан");
}

// The suffixes are those of SQLite's write-ahead log and shared memory files, which must not stay
// behind beside a new database of the same name. Removing a file that does not exist is no error.
void removeMapFiles(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

} // namespace

// Returns 2 for a bad command line, 1 for a failure later on and 0 otherwise. The jobs that need
// no window come first, so they also run without a display.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    VarkoOptions options;
    try {
        options = ParseVarkoOptions(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "varko: " << e.what() << "\n" << VarkoUsage();
        return 2;
    }
    if (options.help) {
        std::cout << VarkoUsage();
        return 0;
    }

    HostModel model;
    std::unique_ptr<MapDatabase> db;
    try {
        if (!options.writeIni.empty())
            writeFile(options.writeIni, DemoSettingsText());
        if (!options.writeDemo.empty()) {
            const StyleLooks looks = BuildDemoMap(model);
            db = MapDatabase::create(options.writeDemo, model, looks);
        } else if (options.demo) {
            const std::string path = DemoMapPath();
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            removeMapFiles(path);
            const StyleLooks looks = BuildDemoMap(model);
            db = MapDatabase::create(path, model, looks);
        } else if (!options.map.empty()) {
            db = MapDatabase::open(options.map, model);
        }
    } catch (const std::exception& e) {
        std::cerr << "varko: " << e.what() << "\n";
        return 1;
    }
    if (!db)
        return 0; // only the settings file was asked for

    // The ids are checked before the selection is set, so one unknown id stops the run with the
    // selection untouched.
    for (const auto& id : options.select)
        if (!model.find(id)) {
            std::cerr << "varko: --select: объекта «" << id << "» нет в карте «" << db->path() << "»\n";
            return 1;
        }
    model.setSelection(options.select);

    // Comes before the --write-demo exit, so that both options together write the map and also
    // print it.
    if (options.list) {
        std::cout << MapToJson(model);
        return 0;
    }
    if (!options.writeDemo.empty())
        return 0;

    if (!haveDisplay()) {
        std::cerr << "varko: нет дисплея (DISPLAY не задан), окно карты не открыть.\n"
                  << "Запустите под Xvfb: xvfb-run -a " << argv[0];
        for (const auto& a : args)
            std::cerr << " " << a;
        std::cerr << "\n";
        return 1;
    }
    QApplication app(argc, argv);
    VarkoWindow window(model, db->looks(), db->path());
    window.setAddinRunner(&RunAddin);
    // Recording starts before the bus entry exists and before the add-in is launched, so calls
    // from either are logged.
    if (!options.logCalls.empty())
        model.startRecording();
    // The scriptable entry; varko works without it when there is no session bus.
    std::unique_ptr<HostBus> bus;
    try {
        // The hooks refer to window and model by reference. The bus is declared after both and
        // reset once the event loop ends, so it is gone before they are.
        bus = std::make_unique<HostBus>(
            sessionBus(), model, db->path(),
            HostBus::Hooks{[&] { window.showSelection(); },
                           [&](const std::string& progId) { RunAddin(progId, model); }});
    } catch (const std::exception& e) {
        std::cerr << "varko: без входа на шине D-Bus: " << e.what() << "\n";
    }
    window.show();
    int failed = 0;
    // The zero timer fires once app.exec() is running, with the window already shown. A failed
    // add-in only sets the flag here; the loop goes on until the window closes.
    if (!options.runAddin.empty())
        QTimer::singleShot(0, &window, [&] {
            if (!window.runAddin(options.runAddin))
                failed = 1;
            if (options.exitAfterAddin)
                window.close();
        });
    const int rc = app.exec();
    bus.reset();
    // Edits never committed by UpdateChanges end with the session.
    model.discard();
    if (!options.logCalls.empty()) {
        std::string text;
        for (const auto& line : model.logLines())
            text += line + "\n";
        try {
            writeFile(options.logCalls, text);
        } catch (const std::exception& e) {
            std::cerr << "varko: " << e.what() << "\n";
            return 1;
        }
    }
    // The event loop's own code wins if it is not zero; otherwise a failed add-in turns the result
    // into 1.
    return rc ? rc : failed;
}
