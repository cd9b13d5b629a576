#pragma once

#include <string>
#include <vector>

namespace korvel {

enum class StartMode { Standalone, Automation, RegServer, UnregServer };

// The start mode from the command line (without the program's name): an
// argument beginning with "-" or "/" names a switch, the rest compared in full
// without regard to case; AUTOMATION or EMBEDDING first, then REGSERVER, then
// UNREGSERVER, the first found deciding.
StartMode FindStartMode(const std::vector<std::string>& args);

const char* StartModeName(StartMode mode);

} // namespace korvel
