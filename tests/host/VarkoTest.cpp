/*
 * Checks varko from the inside and from the outside: the demo map against its settings, the JSON
 * listing, option parsing, the map window and the bus entry. Most tests build a HostModel in this
 * process, often with BuildDemoMap(), and compare what the code under test makes of it. Others
 * start the built program or busctl as a child process and read its exit code and output. Window
 * tests need a display and the bus test a session bus; all share the one QApplication made in
 * main().
 */
#include "Connection.h"
#include "DemoMap.h"
#include "HostBus.h"
#include "IniFile.h"
#include "MapJson.h"
#include "MapView.h"
#include "VarkoOptions.h"
#include "VarkoWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path freshDir(const std::string& name)
{
    // The name has to differ between callers within one process, since the directory is emptied
    // before it is handed out.
    const fs::path dir = fs::temp_directory_path() / ("varko-test-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// ---------------------------------------------------------------- the demo

class DemoSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = freshDir("ini");
        std::ofstream(dir / "DB.ini", std::ios::binary) << DemoSettingsText();
        // IniFile is later given the bare name "DB.ini", so the directory reaches it through
        // WINDIR. The variable must be set before the first read().
        setenv("WINDIR", dir.c_str(), 1);
        looks = BuildDemoMap(map);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so the variable is removed before other
        // tests run.
        unsetenv("WINDIR");
        fs::remove_all(dir);
    }
    std::string read(const char* section, const char* key) const
    {
        // A missing key comes back as the default, a single space, which the tests take as the
        // sign of absence.
        return IniFile("DB.ini").ReadString(section, key, " ");
    }

    fs::path dir;
    HostModel map;
    StyleLooks looks;
};

TEST_F(DemoSettings, IsWindows1251)
{
    // "[Участок]" in Windows-1251.
    EXPECT_THAT(DemoSettingsText(), HasSubstr("[\xD3\xF7\xE0\xF1\xF2\xEE\xEA]"));
    // The file holds the section name in Windows-1251 while the request carries it as written in
    // this source, so the lookup also covers the conversion.
    EXPECT_EQ(read("Участок", "Layer"), "000100095C18");
}

TEST_F(DemoSettings, EveryKeyNamesWhatTheDemoMapHas)
{
    // Says what a value must refer to: a layer id, the id of a line or label style, the name of a
    // style, or just some text.
    enum Kind { Layer, Style, LabelStyle, StyleName, Text };
    struct Key {
        const char* section;
        const char* key;
        Kind kind;
    };
    const Key keys[] = {
        {"DB", "PathName", Text},         {"DB", "TableName", Text},
        {"DB", "StyleName", StyleName},   {"PointName", "Layer", Layer},
        {"PointName", "Style", Style},    {"TableField", "Field", Text},
        {"TableField", "Table", Text},    {"InTableField", "Field", Text},
        {"InTableField", "Table", Text},  {"InTableField", "X", Text},
        {"InTableField", "Y", Text},      {"Участок", "Layer", Layer},
        {"Участок", "Style", Style},      {"Сервитуты", "Layer", Layer},
        {"Сервитуты", "Style", Style},    {"Сервитуты", "TableName", Text},
        {"Недвижимость", "Layer", Layer}, {"Недвижимость", "Подпись", LabelStyle},
        {"Недвижимость", "Style", Style}, {"Недвижимость", "TableName", Text},
        {"Посторонние", "Layer", Layer},  {"Посторонние", "Подпись", LabelStyle},
        {"Посторонние", "Style", Style},  {"Посторонние", "TableName", Text},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(std::string(k.section) + "/" + k.key);
        const std::string value = read(k.section, k.key);
        // Stops at the first missing key, because the checks below would look up the placeholder
        // as if it were an id.
        ASSERT_NE(value, " ");
        switch (k.kind) {
        case Layer:
            EXPECT_TRUE(map.layers().count(value));
            break;
        case Style:
            // Fatal on purpose: looks.at() would throw for an unknown id.
            ASSERT_TRUE(map.styles().count(value));
            EXPECT_FALSE(looks.at(value).label);
            break;
        case LabelStyle:
            ASSERT_TRUE(map.styles().count(value));
            EXPECT_TRUE(looks.at(value).label);
            break;
        // Here the setting holds the name of a style and not its id, so the shapes of all objects
        // are counted whose style bears that name. A style that exists but is used by no shape is
        // not enough.
        case StyleName: {
            int shapes = 0;
            for (const auto& id : map.objectIds())
                for (const auto& s : map.find(id)->shapes)
                    shapes += map.styles().at(s.styleId) == value;
            EXPECT_GT(shapes, 0);
            break;
        }
        // Nothing in the map is compared with these; being present is all that is asked.
        case Text:
            break;
        }
    }
}

TEST_F(DemoSettings, LinkedObjectsCarryTheTextsTheSettingsName)
{
    const std::string table = read("TableField", "Table");
    const std::string field = read("TableField", "Field");
    auto objects = map.application()->ActiveDb()->MapObjects();
    // Arcs and open parts are counted over the whole map, before the layer test below; links and
    // texts only for objects on the parcel layer.
    int parcels = 0, withArc = 0, openParts = 0, texts = 0;
    for (const auto& id : map.objectIds()) {
        const ObjectData& o = *map.find(id);
        for (const auto& s : o.shapes)
            for (const auto& p : s.parts) {
                // The size test leaves out single points, which are open parts too.
                openParts += !p.closed && p.vertices.size() > 1;
                // Adds one for a closed part with an arc, however many arcs it has.
                withArc += p.closed && std::any_of(p.vertices.begin(), p.vertices.end(),
                                                   [](const Vertex& v) { return v.convexity != 0; });
            }
        if (o.layerId != read("Участок", "Layer"))
            continue;
        ++parcels;
        auto linked = objects->GetObject(id)->LinkedObjects();
        // Each parcel needs at least three links, and the loop below demands a text behind every
        // one.
        ASSERT_GT(linked->Count(), 2) << id;
        for (int32_t i = 0; i < linked->Count(); ++i) {
            const std::string text = objects->GetObject(linked->Id(i))->SemData()->GetText(table, field, 0);
            EXPECT_FALSE(text.empty());
            ++texts;
        }
    }
    EXPECT_GE(parcels, 3);
    EXPECT_GE(withArc, 1);
    EXPECT_GE(openParts, 2);
    // Three parcels with three links each would give only 9 texts, so this asks for more than the
    // two minimums above together.
    EXPECT_GE(texts, 12);
}

// ---------------------------------------------------------------- JSON listing

TEST(MapJson, ListsGeometrySemanticsAndSelection)
{
    HostModel map;
    map.addLayer("000000000A01", "Участки");
    map.addStyle("000000000B01", "Граница");
    const std::string id = map.add(ObjectData{
        .layerId = "000000000A01",
        .shapes = {ShapeData{.styleId = "000000000B01",
                             .parts = {PartData{.vertices = {{0, 0, 1}, {2, 0}}, .closed = true}}}},
        .linked = {"000000000777"}});
    // A quote, a line break and a backslash each need escaping in JSON; if one were missed, the
    // text would not parse or would not compare equal below.
    map.setText(id, "Т", "Имя", "a \"quoted\"\nline\\");
    map.setValue(id, "Т", "X", Variant(6543210.5));
    map.setSelection({id});

    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(MapToJson(map)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject o = doc["objects"][0].toObject();
    EXPECT_EQ(o["id"].toString().toStdString(), id);
    EXPECT_EQ(o["layerName"].toString(), "Участки");
    // The bounds follow the vertices alone: y stays 0 at both ends although the arc bulges one
    // unit away from the chord.
    EXPECT_EQ(o["bounds"].toArray(), (QJsonArray{0, 0, 2, 0}));
    const QJsonObject shape = o["shapes"][0].toObject();
    EXPECT_EQ(shape["styleName"].toString(), "Граница");
    const QJsonObject part = shape["parts"][0].toObject();
    EXPECT_TRUE(part["closed"].toBool());
    // Convexity 1 makes the side from (0, 0) to (2, 0) a half circle of radius 1. The area is half
    // a disc, pi / 2, and the perimeter is the arc, pi, plus the straight way back, 2.
    EXPECT_DOUBLE_EQ(part["area"].toDouble(), M_PI / 2);
    EXPECT_DOUBLE_EQ(part["perimeter"].toDouble(), M_PI + 2);
    // The second vertex was given without a convexity and is listed with 0.
    EXPECT_EQ(part["vertices"].toArray(), (QJsonArray{QJsonArray{0, 0, 1}, QJsonArray{2, 0, 0}}));
    const QJsonArray sem = o["semantics"].toArray();
    ASSERT_EQ(sem.size(), 2);
    // X comes first although it was set second, so the listing does not follow the order of
    // insertion.
    EXPECT_EQ(sem[0]["field"].toString(), "X");
    EXPECT_EQ(sem[0]["value"].toDouble(), 6543210.5);
    EXPECT_EQ(sem[1]["value"].toString(), "a \"quoted\"\nline\\");
    // The linked id is listed although the map has no such object.
    EXPECT_EQ(o["linked"].toArray(), (QJsonArray{"000000000777"}));
    EXPECT_EQ(doc["selection"].toArray(), (QJsonArray{QString::fromStdString(id)}));
}

// ---------------------------------------------------------------- command line

TEST(VarkoOptions, Parse)
{
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: accepted
        std::function<bool(const VarkoOptions&)> check;
    };
    // Accepted command lines come first, then refusals with their exact message. A word that
    // starts with dashes does not count as a value, so "--map --list" is refused in the same words
    // as "--map" alone.
    const Case cases[] = {
        {{"--map", "a.vkm"}, "", [](auto& o) { return o.map == "a.vkm" && !o.list; }},
        {{"--map=a.vkm", "--list"}, "", [](auto& o) { return o.map == "a.vkm" && o.list; }},
        {{"--demo", "--select", "000000000001,000000000002"}, "",
         [](auto& o) { return o.demo && o.select == std::vector<std::string>{"000000000001", "000000000002"}; }},
        {{"--write-demo", "d.vkm", "--write-ini", "DB.ini"}, "",
         [](auto& o) { return o.writeDemo == "d.vkm" && o.writeIni == "DB.ini"; }},
        {{"--write-ini", "DB.ini"}, "", [](auto& o) { return o.writeIni == "DB.ini" && o.map.empty(); }},
        {{"--help"}, "", [](auto& o) { return o.help; }},
        {{}, "не задана карта: --map FILE, --demo или --write-demo FILE", nullptr},
        {{"--map"}, "--map: нужно значение", nullptr},
        {{"--map", "--list"}, "--map: нужно значение", nullptr},
        {{"--map="}, "--map: пустое значение", nullptr},
        {{"--demo=yes"}, "--demo: значение не нужно", nullptr},
        {{"--map", "a", "--demo"}, "--map, --demo и --write-demo исключают друг друга", nullptr},
        {{"--select", "000000000001,,000000000002", "--demo"},
         "--select: пустой идентификатор в «000000000001,,000000000002»", nullptr},
        {{"--list"}, "--list: не задана карта (--map FILE, --demo или --write-demo FILE)", nullptr},
        {{"--demo", "-x"}, "неизвестный параметр «-x»", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            const VarkoOptions o = ParseVarkoOptions(c.args);
            // Catches a command line that was accepted though a message was expected. The opposite
            // mistake ends in the handler, where the message is compared with the empty string and
            // fails.
            EXPECT_EQ(c.error, "") << "accepted";
            if (c.check) {
                EXPECT_TRUE(c.check(o));
            }
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(VarkoOptions, DemoMapPathFollowsXdgDataHome)
{
    // With XDG_DATA_HOME set, the path starts there and HOME plays no part. Once it is unset, the
    // path falls back to .local/share under HOME, the default of the XDG convention.
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(DemoMapPath(), "/srv/data/varko/demo.vkm");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DemoMapPath(), "/home/u/.local/share/varko/demo.vkm");
}

struct ProgramRun {
    int code;
    std::string out;
    std::string err;
};

ProgramRun runVarko(const QStringList& args, const QStringList& unsetEnv = {})
{
    QProcess p;
    // Changes a copy, so the names are missing in the child only and this process keeps its
    // display.
    auto env = QProcessEnvironment::systemEnvironment();
    for (const auto& name : unsetEnv)
        env.remove(name);
    p.setProcessEnvironment(env);
    p.start(KORVEL_BINARY_DIR "/bin/varko", args);
    // QProcess collects both output streams while waiting, so they can be read in full afterwards.
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

TEST(VarkoProgram, WritesListsAndRefuses)
{
    const fs::path dir = freshDir("program");
    const QString map = QString::fromStdString((dir / "demo.vkm").string());
    const QString ini = QString::fromStdString((dir / "DB.ini").string());
    // One run writes both files, and the rest of the test works on them.
    ProgramRun r = runVarko({"--write-demo", map, "--write-ini", ini});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(ini.toStdString(), std::ios::binary);
    // Compared byte for byte, as the settings are in Windows-1251 and must not be converted on the
    // way out.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), DemoSettingsText());

    r = runVarko({"--map", map, "--select", "000100096000,000100096005", "--list"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out));
    // A second demo map built in this process gives the expected number of objects, so the test
    // need not change when the demo grows.
    HostModel demo;
    BuildDemoMap(demo);
    EXPECT_EQ(doc["objects"].toArray().size(), qsizetype(demo.objectIds().size()));
    EXPECT_EQ(doc["selection"].toArray(), (QJsonArray{"000100096000", "000100096005"}));
    EXPECT_EQ(doc["objects"][0]["semantics"][0]["value"].toString(), "28");

    // The expected text is the beginning of stderr; unsetEnv names variables the program must run
    // without.
    struct Refusal {
        QStringList args;
        int code;
        std::string err;
        QStringList unsetEnv{};
    };
    const std::string m = map.toStdString();
    // Code 1 stands for a request that could not be carried out, 2 for a command line that was not
    // understood. The first case needs the map written above, and the settings file serves as a
    // map that is not SQLite. The display case also drops QT_QPA_PLATFORM, because an inherited
    // platform such as offscreen would let the window open without a display.
    const Refusal refusals[] = {
        {{"--write-demo", map}, 1, "varko: Карта «" + m + "»: файл уже существует\n"},
        {{"--map", map, "--select", "000000000009"}, 1,
         "varko: --select: объекта «000000000009» нет в карте «" + m + "»\n"},
        {{"--map", ini, "--list"}, 1,
         "varko: Карта «" + ini.toStdString() + "»: это не карта varko: файл не база данных SQLite (file is not a database)\n"},
        {{"--map", map}, 1,
         "varko: нет дисплея (DISPLAY не задан), окно карты не открыть.\nЗапустите под Xvfb: xvfb-run -a " KORVEL_BINARY_DIR
         "/bin/varko --map " + m + "\n",
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
        {{"--frobnicate"}, 2, "varko: неизвестный параметр «--frobnicate»\n"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        r = runVarko(c.args, c.unsetEnv);
        EXPECT_EQ(r.code, c.code);
        // Only the beginning is compared, so the program may print more after the message.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------- the view

class View : public ::testing::Test {
protected:
    void SetUp() override
    {
        looks = BuildDemoMap(map);
        window = std::make_unique<VarkoWindow>(map, looks, "demo.vkm");
        window->resize(1000, 700);
        window->show();
        // The tests turn map coordinates into pixels of the view, so the window must have its real
        // size first. A fatal failure in SetUp() makes GoogleTest skip the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        view = window->view();
    }

    // Takes map coordinates and rounds to the nearest pixel of the view, so tests can name places
    // in the map whatever the scale.
    QPoint at(double x, double y) const { return view->toScreen(x, y).toPoint(); }
    void click(double x, double y, Qt::KeyboardModifiers mods = {})
    {
        QTest::mouseClick(view, Qt::LeftButton, mods, at(x, y));
    }
    // Finds a parcel by its number, which is stored as text: Variant("28") and not 28. The result
    // is empty if no object has it.
    std::string parcel(const char* number)
    {
        for (const auto& id : map.objectIds()) {
            auto it = map.find(id)->semantics.find(SemKey{"Участки", "Номер", 0});
            if (it != map.find(id)->semantics.end() && it->second == Variant(number))
                return id;
        }
        return {};
    }

    // Declared before the window, and so destroyed after it, as the window is built on both the
    // map and the looks.
    HostModel map;
    StyleLooks looks;
    std::unique_ptr<VarkoWindow> window;
    MapView* view = nullptr;
};

TEST_F(View, ClickSelectsCtrlClickAddsAndRemoves)
{
    const std::string p28 = parcel("28"), p29 = parcel("29"), p30 = parcel("30");
    // Taken by its place, second from the end of the id list, so objects added at the end of the
    // demo map would shift it.
    const std::string road = map.objectIds()[map.objectIds().size() - 2];
    struct Step {
        const char* name;
        double x, y;
        Qt::KeyboardModifiers mods;
        std::vector<std::string> selection;
    };
    // The steps build on each other. After the second one parcel 29 is selected; Ctrl on 30 gives
    // both, and Ctrl on 29 again leaves only 30. A new step in the middle changes what the later
    // ones start from.
    const Step steps[] = {
        {"ParcelInterior", 1030, 1025, {}, {p28}},
        {"ArcBulgeBelongsToItsParcel", 1090, 1044, {}, {p29}},
        {"CtrlAddsAnother", 1010, 1080, Qt::ControlModifier, {p29, p30}},
        {"CtrlOnASelectedOneRemovesIt", 1090, 1030, Qt::ControlModifier, {p30}},
        {"OpenLineNearItsSegment", 1050, 985, {}, {road}},
        {"EmptySpaceClears", 1150, 1090, {}, {}},
        {"CtrlOnEmptySpaceKeeps", 1150, 1090, Qt::ControlModifier, {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        click(s.x, s.y, s.mods);
        EXPECT_EQ(map.selection(), s.selection);
    }
}

TEST_F(View, DetailsShowTheSelectedObject)
{
    click(1030, 1025);
    const std::string text = window->details().toStdString();
    EXPECT_THAT(text, HasSubstr("Объект " + parcel("28")));
    EXPECT_THAT(text, HasSubstr("Слой: 000100095C18 «Участки»"));
    EXPECT_THAT(text, HasSubstr("стиль 000100095C1A «Граница участка»"));
    // The figures agree with a rectangle of 40 by 60: 40 * 60 = 2400 and 2 * (40 + 60) = 200.
    EXPECT_THAT(text, HasSubstr("часть 0: замкнута, вершин 4, площадь 2400, периметр 200"));
    EXPECT_THAT(text, HasSubstr("Участки / Номер = 28"));
    EXPECT_THAT(text, HasSubstr("Связанные объекты: "));
    // With a second object selected, the text gives the count.
    click(1010, 1080, Qt::ControlModifier);
    EXPECT_THAT(window->details().toStdString(), HasSubstr("Выделено объектов: 2"));
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false lets the event go on to the view, which still paints itself while being
    // counted.
    bool eventFilter(QObject*, QEvent* e) override
    {
        paints += e->type() == QEvent::Paint;
        return false;
    }
};

TEST_F(View, RedrawsWhenTheAddinCommits)
{
    // Leaves a separate view of the same map as the only one on screen.
    window->hide();
    MapView alone(map, looks);
    alone.resize(600, 400);
    alone.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alone));
    PaintCounter counter;
    alone.installEventFilter(&counter);
    auto objects = map.application()->ActiveDb()->MapObjects();
    auto point = objects->AddObject("000100095C20");
    point->Shapes()->Insert(0, "000100095C22")->Contour()->Insert(-1)->InsertVertex(-1, 1140, 1080, 0);
    // Lets paints still under way from showing the view finish, so that the count taken next is a
    // steady starting point. The new point is pending until then.
    QTest::qWait(50);
    const int beforeCommit = counter.paints;
    objects->UpdateChanges();
    QTest::qWait(50);
    // More paints alone could come from elsewhere, so the pixel at the point's place is checked
    // too: it must have the colour of the point's style.
    EXPECT_GT(counter.paints, beforeCommit);
    const QColor drawn = alone.grab().toImage().pixelColor(alone.toScreen(1140, 1080).toPoint());
    EXPECT_EQ(drawn, QColor::fromRgb(looks.at("000100095C22").rgb));
}

TEST_F(View, AddinMenuShowsWhatWentWrong)
{
    struct Case {
        const char* name;
        bool withRunner;
        std::string message;
    };
    // The case without a runner has to come first, because a runner once set stays with the
    // window.
    const Case cases[] = {
        {"NoRunner", false, "Надстройки недоступны"},
        {"RunnerFails", true, "Класс Korvel.AX_Object не зарегистрирован"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ran;
        if (c.withRunner)
            window->setAddinRunner([&](const std::string& progId, HostModel&) {
                ran = progId;
                throw OleError("Класс " + progId + " не зарегистрирован");
            });
        std::string shown;
        // Scheduled before the call, because runAddin() does not return while its message box is
        // open. The timer fires inside the box's own event loop, keeps the text and closes it. If
        // no box appears, the text stays empty and the check fails.
        QTimer::singleShot(50, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text().toStdString();
                box->close();
            }
        });
        window->runAddin("Korvel.AX_Object");
        EXPECT_THAT(shown, HasSubstr(c.message));
        // Without a runner nothing may have been started, so the name stays empty.
        EXPECT_EQ(ran, c.withRunner ? "Korvel.AX_Object" : "");
    }
}

// ---------------------------------------------------------------- the bus entry

TEST(HostBusEntry, AnswersBusctl)
{
    auto session = Connection::openSession();
    HostModel map;
    BuildDemoMap(map);
    int selectionChanges = 0;
    std::string ran;
    // The entry gets two callbacks, one told of a changed selection and one that runs an add-in,
    // and a bus name used by this test. An OleError thrown by the second has to reach the caller
    // as a failed call with the same text.
    HostBus entry(session, map, "demo.vkm",
                  {[&] { ++selectionChanges; },
                   [&](const std::string& progId) {
                       ran = progId;
                       if (progId == "Bad.Addin")
                           throw OleError("Класс Bad.Addin не зарегистрирован");
                   }},
                  "Varko.HostTest");
    struct Case {
        const char* name;
        QStringList call; // member, signature, arguments
        bool ok;
        std::string output; // a part of stdout, or of stderr when the call fails
        std::function<void()> check;
    };
    // The order counts: the unknown id must leave the two objects from the first case selected,
    // and "Selection" then reads them back. After the signature "as" busctl wants the number of
    // elements before the elements. It prints a string with its quotes escaped, hence the
    // backslashes in the expected JSON.
    const Case cases[] = {
        {"Select", {"Select", "as", "2", "000100096000", "000100096005"}, true, "",
         [&] {
             EXPECT_EQ(map.selection(), (std::vector<std::string>{"000100096000", "000100096005"}));
             EXPECT_EQ(selectionChanges, 1);
         }},
        {"SelectUnknown", {"Select", "as", "1", "000000000009"}, false,
         "объекта «000000000009» нет в карте «demo.vkm»",
         [&] { EXPECT_EQ(map.selection().size(), 2u); }},
        {"Selection", {"Selection"}, true, "as 2 \"000100096000\" \"000100096005\"", nullptr},
        {"List", {"List"}, true, "\\\"id\\\":\\\"000100096000\\\"", nullptr},
        {"MapPath", {"MapPath"}, true, "s \"demo.vkm\"", nullptr},
        {"RunAddin", {"RunAddin", "s", "Korvel.AX_Object"}, true, "",
         [&] { EXPECT_EQ(ran, "Korvel.AX_Object"); }},
        {"RunAddinFails", {"RunAddin", "s", "Bad.Addin"}, false, "Класс Bad.Addin не зарегистрирован", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess busctl;
        // The address is passed explicitly because busctl talks to the system bus by default.
        busctl.start("busctl", QStringList{"--address=" + qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                           "call", "Varko.HostTest", "/Varko/Host", "Varko.Host"} +
                                   c.call);
        // This process serves the call: keep its event loop running meanwhile.
        QElapsedTimer clock;
        clock.start();
        // Gives up after ten seconds, so a call that is never answered fails the assertion below
        // instead of hanging the run.
        while (busctl.state() != QProcess::NotRunning && clock.elapsed() < 10000)
            QTest::qWait(10);
        ASSERT_EQ(busctl.state(), QProcess::NotRunning);
        // GoogleTest evaluates the streamed part only on failure, so stderr is still unread when
        // the next line needs it for an expected error.
        EXPECT_EQ(busctl.exitCode() == 0, c.ok) << busctl.readAllStandardError().toStdString();
        const std::string text = (c.ok ? busctl.readAllStandardOutput() : busctl.readAllStandardError()).toStdString();
        EXPECT_THAT(text, HasSubstr(c.output));
        if (c.check)
            c.check();
    }
}

} // namespace
} // namespace korvel

int main(int argc, char** argv)
{
    // Widgets can be made only while a QApplication exists, so it comes before the tests and
    // outlives them. That is why the tests have a main() of their own.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
