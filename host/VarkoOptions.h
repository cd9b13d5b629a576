#pragma once

// varko's command line.

#include <string>
#include <vector>

namespace korvel {

struct VarkoOptions {
    std::string map;       // --map FILE: open this map
    bool demo = false;     // --demo: the built-in demo map in a fresh file
    std::string writeDemo; // --write-demo FILE: write the demo map there and stop
    std::string writeIni;  // --write-ini FILE: write the demo settings file (Windows-1251) there
    std::vector<std::string> select; // --select ID,ID
    bool list = false;     // --list: print the map as JSON and stop
    std::string runAddin;  // --run-addin PROGID: start this add-in once the window shows
    bool exitAfterAddin = false; // --exit-after-addin: end varko when that add-in is done
    std::string logCalls;  // --log-calls FILE: write every call into the host there at the end
    bool help = false;
};

// Throws std::invalid_argument naming the option that is wrong.
VarkoOptions ParseVarkoOptions(const std::vector<std::string>& args);
std::string VarkoUsage();

// Where --demo writes its map: $XDG_DATA_HOME/varko/demo.vkm, else
// ~/.local/share/varko/demo.vkm, else the temporary directory.
std::string DemoMapPath();

} // namespace korvel
