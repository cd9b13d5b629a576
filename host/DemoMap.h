#pragma once

// The demo map that varko makes by itself: a few land parcels (closed areas,
// one with an arc, one with a building inside), boundary-point labels linked
// to them with their texts, a servitude, roads and a fence as open lines.
// Layers and styles are those that the demo settings file (demo/DB.ini) names.

#include "HostModel.h"
#include "MapDatabase.h"

#include <string>

namespace korvel {

// Fills an empty model with the demo map and returns how its styles are drawn.
StyleLooks BuildDemoMap(HostModel& model);

// The bytes of the demo settings file (demo/DB.ini, Windows-1251), built in.
std::string DemoSettingsText();

} // namespace korvel
