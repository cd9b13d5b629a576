#pragma once

#include "HostModel.h"

#include <string>

namespace korvel {

// The map as reads see it, as one JSON document: every object with its layer,
// bounds, shapes (style, parts with closed flag, area, perimeter and vertices
// as [x, y, convexity]), semantic values and linked objects, then the selection.
std::string MapToJson(const HostModel& model);

} // namespace korvel
