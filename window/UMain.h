#pragma once
// Declared here for the server; the window's work fills in the rest of UMain.
#include "Unknown.h"
#include "Varko_TLB.h"

namespace korvel {

// Creates a tool window, hands it `app` (may be empty), shows it modally and
// destroys it when its modal loop ends; returns only then.
void ShowToolWindow(const ComPtr<IVarkoApplication>& app);

} // namespace korvel
