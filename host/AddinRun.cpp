#include "AddinRun.h"

#include "VarkoRemote.h"

namespace korvel {

void RunAddin(const std::string& progId, HostModel& model)
{
    registerVarkoInterfaces();
    AddinClient addin(progId);
    addin.Start(model.application());
    try {
        addin.Example();
    } catch (const OleError&) {
        try {
            addin.Stop();
        } catch (const OleError&) {
            // The first error is the one to show.
        }
        throw;
    }
    addin.Stop();
    addin.release();
}

} // namespace korvel
