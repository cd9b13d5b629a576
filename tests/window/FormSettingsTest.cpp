// What a new window takes from "DB.ini", SpeedButton1, and what several
// windows share.

#include "WindowTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace korvel::test {
namespace {

struct CreateRow {
    const char* name;
    const char* ini; // nullptr: no DB.ini
    const char* pathName;
    const char* tableName;
};

TEST(FormCreate, NamesTheTableAndCaptionsTheLabelsFromDbIni)
{
    const CreateRow rows[] = {
        {"no DB.ini", nullptr, " ", " "},
        {"both keys", "[DB]\nPathName=/srv/maps/koord\nTableName=Koord.db\n", "/srv/maps/koord",
         "Koord.db"},
        {"section without the keys", "[DB]\nStyleName=x\n", " ", " "},
        {"other letter case, blanks and quotes", "[db]\n  pathname =  \"/srv/a b\"  \ntablename='T.db'\n",
         "/srv/a b", "T.db"},
        {"only the table", "[DB]\nTableName=Участки.db\n", " ", "Участки.db"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowsDir windows;
        if (row.ini)
            windows.writeIni(row.ini);
        TForm1 form;
        EXPECT_EQ(form.Table1.DatabaseName(), row.pathName);
        EXPECT_EQ(form.Table1.TableName(), row.tableName);
        EXPECT_EQ(form.Label4->text().toStdString(), row.pathName);
        EXPECT_EQ(form.Label5->text().toStdString(), row.tableName);
        EXPECT_EQ(form.Label4->size(), form.Label4->sizeHint());
        EXPECT_EQ(form.Label5->size(), form.Label5->sizeHint());
    }
}

TEST(FormCreate, DbIniBesideTheProgramOrInTheCurrentDirectoryIsNotRead)
{
    WindowsDir windows; // holds no DB.ini
    WindowsDir elsewhere;
    elsewhere.writeIni("[DB]\nPathName=/wrong\n");
    const CurrentDir here(elsewhere.path());
    const EnvVar windir("WINDIR", windows.path().c_str());
    TForm1 form;
    EXPECT_EQ(form.Table1.DatabaseName(), " ");
}

struct SpeedRow {
    const char* name;
    const char* ini;
    const char* layer;
    const char* style;
};

TEST(SpeedButton1, ReloadsLayerAndStyleFromPointName)
{
    const SpeedRow rows[] = {
        {"both keys", "[PointName]\nLayer=0001000A0001\nStyle=0001000A0002\n", "0001000A0001",
         "0001000A0002"},
        {"style missing", "[PointName]\nLayer=0001000A0001\n", "0001000A0001", " "},
        {"section missing", "[Участок]\nLayer=1\nStyle=2\n", " ", " "},
        {"no DB.ini", nullptr, " ", " "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowsDir windows;
        if (row.ini)
            windows.writeIni(row.ini);
        TForm1 form;
        form.Edit1->setText("typed by the user");
        form.Edit2->setText("typed too");
        form.SpeedButton1->click();
        EXPECT_EQ(form.Edit1->text().toStdString(), row.layer);
        EXPECT_EQ(form.Edit2->text().toStdString(), row.style);
    }
}

TEST(SettingsFile, AnEditTakesEffectAtTheNextReadButNotOnTheLabels)
{
    WindowsDir windows;
    windows.writeIni("[DB]\nPathName=/old\nTableName=old.db\n[PointName]\nLayer=L1\nStyle=S1\n");
    TForm1 first;
    windows.writeIni("[DB]\nPathName=/new\nTableName=new.db\n[PointName]\nLayer=L2\nStyle=S2\n");
    first.SpeedButton1->click();
    EXPECT_EQ(first.Edit1->text(), "L2");
    EXPECT_EQ(first.Edit2->text(), "S2");
    EXPECT_EQ(first.Label4->text(), "/old");
    EXPECT_EQ(first.Table1.TableName(), "old.db");

    TForm1 second;
    EXPECT_EQ(second.Label4->text(), "/new");
    EXPECT_EQ(second.Label5->text(), "new.db");
    EXPECT_EQ(second.Table1.DatabaseName(), "/new");
}

TEST(ModuleState, EveryNewWindowReplacesTheOneSettingsReader)
{
    WindowsDir windows;
    TForm1 first;
    const IniFile* firstReader = &Settings();
    EXPECT_EQ(Settings().fileName(), "DB.ini");
    TForm1 second;
    const IniFile* secondReader = &Settings();
    EXPECT_EQ(Settings().fileName(), "DB.ini");
    // Both windows read through the reader the second one made.
    windows.writeIni("[PointName]\nLayer=shared\n");
    first.SpeedButton1->click();
    EXPECT_EQ(&Settings(), secondReader);
    EXPECT_EQ(first.Edit1->text(), "shared");
    EXPECT_NE(firstReader, secondReader);
}

TEST(ModuleState, TwoWindowsHaveTheirOwnControlsAndHostButShareTheWorkingState)
{
    WindowsDir windows;
    HostModel host;
    TForm1 mainWindow;
    TForm1 toolWindow;
    const auto app = host.application();
    toolWindow.SetApp(app);
    EXPECT_TRUE(mainWindow.Host() == nullptr);
    EXPECT_TRUE(toolWindow.Host() == app);

    AppendLine(toolWindow.Memo2, "only here");
    toolWindow.Edit1->setText("changed");
    EXPECT_EQ(MemoLineCount(mainWindow.Memo2), 0);
    EXPECT_EQ(mainWindow.Edit1->text(), "000100095C18");

    State().shapeIndex = 41;
    toolWindow.SetApp(nullptr);
    EXPECT_EQ(State().shapeIndex, 41); // a window's host reference is not the module's state
}

TEST(ModuleState, ReleaseLetsGoOfTheHostReferencesAndTexts)
{
    HostModel host;
    AddTestLayersAndStyles(host);
    const std::string id = host.add(Object({Shape({Part({{1, 2, 0}})})}));
    {
        auto objects = host.application()->ActiveDb()->MapObjects();
        State().lookupObjects = objects;
        State().sourceObject = objects->GetObject(id);
    }
    State().objectId = id;
    State().attributeValue = Variant("A");
    State().vertexIndex = 3;
    ReleaseModuleState();
    EXPECT_FALSE(State().lookupObjects);
    EXPECT_FALSE(State().sourceObject);
    EXPECT_EQ(State().objectId, "");
    EXPECT_TRUE(State().attributeValue.isEmpty());
    EXPECT_EQ(State().vertexIndex, 0);
}

} // namespace
} // namespace korvel::test
