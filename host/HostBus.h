#pragma once

// varko's scriptable entry on the session bus: the name "Varko.Host", object
// "/Varko/Host", interface "Varko.Host":
//   Select(as ids)       sets the selection (every identifier must exist)
//   Selection() -> as    the selected identifiers
//   List() -> s          the map as JSON (as --list prints it)
//   MapPath() -> s       the open map file
//   RunAddin(s progId)   Start, Example, Stop and release of that add-in, as the
//                        menu runs it; answered when the add-in's window has closed
// Errors come back as "Varko.Error.Failed" with a description naming what was wrong.

#include "HostModel.h"

#include <functional>
#include <memory>
#include <string>

namespace korvel {

class Connection;

class HostBus {
public:
    struct Hooks {
        std::function<void()> selectionChanged;
        // Runs an add-in; throws with a description.
        std::function<void(const std::string& progId)> runAddin;
    };
    // Serves on `bus`; takes `name` unless it is empty. Throws OleError when
    // the bus refuses (the name taken by another varko, say).
    HostBus(std::shared_ptr<Connection> bus, HostModel& model, std::string mapPath, Hooks hooks,
            const std::string& name = "Varko.Host");
    ~HostBus();
    HostBus(const HostBus&) = delete;
    HostBus& operator=(const HostBus&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel
