#pragma once

#include "HostModel.h"

#include <string>

namespace korvel {

// Starts the add-in `progId` as the host's menu does: creates its object
// (activating its server), Start with the host's application object, Example
// (the add-in's window; this process goes on serving its calls meanwhile),
// Stop, release. Stop is tried also after a failed Example, so that the
// add-in lets the application object go. Throws OleError with the add-in's
// description.
void RunAddin(const std::string& progId, HostModel& model);

} // namespace korvel
