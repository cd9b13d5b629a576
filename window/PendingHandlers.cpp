// Handlers whose commands are not built yet: each does nothing until its own
// file in tools/ or data/ takes it over (and removes it from here).

#include "UMain.h"

namespace korvel {

} // namespace korvel
