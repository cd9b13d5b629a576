// varko and korvel as a user runs them: a virtual display, a private session
// bus, korvel registered there; varko opens the demo map with parcel 28
// selected and starts the add-in; the test clicks "Площадь" in Korvel's
// window as a user would (the X server's pointer), closes the window as a
// window manager would (WM_DELETE_WINDOW), and checks the map file, the calls
// the host saw and the end of both programs.

#include "Desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>

namespace korvel {
namespace {

using namespace desktop;
using ::testing::IsSupersetOf;

constexpr const char* Parcel28 = "000100096000";

TEST(VarkoWithKorvel, AreaCopyByClickLandsInTheMapFile)
{
    DemoSession session;
    ASSERT_TRUE(session.ready()) << session.failure;

    const pid_t varko = session.startVarko(Parcel28);
    const std::string window = session.waitForToolWindow(20s);
    ASSERT_FALSE(window.empty()) << "Korvel's window did not appear";
    const int korvel = session.bus->ownerPid("Korvel.AX_Object");
    EXPECT_GT(korvel, 0);

    // Button4 "Площадь" lies at (432, 0) in the client area.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(clickInToolWindow(window, 460, 12));

    // The copy is committed while Korvel's window is still open.
    std::vector<std::string> copies;
    ASSERT_TRUE(waitFor(
        [&] {
            HostModel seen;
            if (!session.readMap(seen))
                return false;
            copies = session.newIds(seen);
            return !copies.empty();
        },
        15s))
        << "no areal copy in " << session.map;

    session.closeAndExpectBothEnd(window, varko);
    if (::testing::Test::HasFatalFailure())
        return;

    HostModel after;
    ASSERT_TRUE(session.readMap(after));
    ASSERT_EQ(copies.size(), 1u);
    const ObjectData& copy = *after.findCommitted(copies[0]);
    const ObjectData& source = *after.findCommitted(Parcel28);
    EXPECT_EQ(copy.layerId, "000100095C18");
    ASSERT_EQ(copy.shapes.size(), 1u);
    EXPECT_EQ(copy.shapes[0].styleId, "000100095C1A");
    ASSERT_EQ(copy.shapes[0].parts.size(), 1u);
    EXPECT_TRUE(copy.shapes[0].parts[0].closed);
    EXPECT_EQ(copy.shapes[0].parts[0].vertices, source.shapes[0].parts[0].vertices);

    const auto log = lines(session.calls);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log, IsSupersetOf(std::vector<std::string>{"IVarkoApplication.Selection()", "IVarkoSelection.Ids(0)",
                                   "IVarkoMapObjects.GetObject('" + std::string(Parcel28) + "')",
                                   "IVarkoMapObjects.AddObject('000100095C18')",
                                   "IVarkoShapes.Insert(0, '000100095C1A')",
                                   "IVarkoContourPart.SetClosed(-1)", "IVarkoMapObjects.UpdateChanges()"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "IVarkoMapObjects.UpdateChanges()"), 1);
}

} // namespace
} // namespace korvel
