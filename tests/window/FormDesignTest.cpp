// The window as designed: its controls, their places, keyboard order and
// texts, the menu, and how the layout follows a resize.

#include "WindowTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>

namespace korvel::test {
namespace {

// One designed control. The name is the Qt object name by which the test looks the widget up.
struct ControlRow {
    const char* name;
    const char* kind; // Qt class standing for the designed control kind
    QRect place;      // a label's width and height follow its caption: given as -1
    // The place in tabChain, counted from 0 at Button1.
    int tab;          // -1: not in the keyboard order
    const char* text;
};

// The tab values run from 0 to 11 without a gap. A new control in the keyboard order needs the
// next place here and a higher chain size in the test.
const ControlRow kControls[] = {
    {"Button1", "QPushButton", {0, 0, 33, 25}, 0, "Топо"},
    {"Button2", "QPushButton", {32, 0, 57, 25}, 1, "Замена"},
    {"Button3", "QPushButton", {88, 0, 73, 25}, 6, "Координаты"},
    {"Button4", "QPushButton", {432, 0, 57, 25}, 7, "Площадь"},
    {"Label2", "QLabel", {172, 8, -1, -1}, -1, "LayerID"},
    {"Edit1", "QLineEdit", {212, 4, 85, 21}, 3, "000100095C18"},
    {"Label1", "QLabel", {300, 8, -1, -1}, -1, "StyleID"},
    {"Edit2", "QLineEdit", {340, 4, 85, 21}, 4, "000100095C1A"},
    {"Label3", "QLabel", {292, 36, -1, -1}, -1, "Подпись"},
    {"Edit3", "QLineEdit", {340, 28, 89, 21}, 10, "000100095C48"},
    {"SpeedButton1", "QToolButton", {440, 24, 23, 22}, -1, ""},
    {"Label4", "QLabel", {8, 28, -1, -1}, -1, " "},
    {"Label5", "QLabel", {8, 44, -1, -1}, -1, " "},
    {"Memo2", "QPlainTextEdit", {0, 56, 493, 121}, 5, ""},
    {"Memo4", "QPlainTextEdit", {240, 56, 93, 121}, 11, ""},
    {"DBGrid1", "QTableView", {332, 56, 125, 124}, 8, ""},
    {"Memo3", "QPlainTextEdit", {0, 176, 493, 29}, 9,
     "select id,nomer,name from printnedvij where number='28'\n"},
    {"Memo1", "QPlainTextEdit", {0, 206, 496, 146}, 2, ""},
};

// The grid matches none of these types and falls through to the empty string, which is what its
// row expects.
QString textOf(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        return m->toPlainText();
    return {};
}

// The keyboard order as Tab walks it from the first control.
std::vector<QWidget*> tabChain(TForm1& form)
{
    std::vector<QWidget*> chain;
    QWidget* w = form.Button1;
    // The focus chain is a ring, so the walk ends when it is back at Button1. The condition stands
    // at the end because the start would otherwise stop it at once.
    do {
        // The ring also passes through inner widgets, such as the viewports of the memos. The
        // parent check keeps only the controls placed directly on the central widget.
        if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(&form) && w != &form &&
            w->parentWidget() == form.centralWidget())
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != form.Button1);
    return chain;
}

class FormDesign : public ::testing::Test {
protected:
    WindowsDir windows; // no DB.ini: the labels read " "
};

TEST_F(FormDesign, EveryControlHasItsKindPlaceTabAndText)
{
    TForm1 form;
    // Shown first, so that the layout and the size of the labels are settled before geometry is
    // read.
    form.show();
    const auto chain = tabChain(form);
    for (const auto& row : kControls) {
        SCOPED_TRACE(row.name);
        auto* w = form.centralWidget()->findChild<QWidget*>(QString::fromLatin1(row.name));
        // Fatal, because the checks below dereference the widget.
        ASSERT_NE(w, nullptr);
        // Compares the exact class name, so replacing a control by a subclass with its own
        // meta-object fails here even if it behaves the same.
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        if (row.place.width() < 0) {
            EXPECT_EQ(w->pos(), row.place.topLeft());
            // A label's size depends on the font of the machine, so it is compared with its own
            // size hint and not with fixed numbers.
            EXPECT_EQ(w->size(), w->sizeHint()); // sized to its caption
        } else {
            EXPECT_EQ(w->geometry(), row.place);
        }
        const auto at = std::find(chain.begin(), chain.end(), w);
        const int tab = at == chain.end() ? -1 : int(at - chain.begin());
        EXPECT_EQ(tab, row.tab);
        EXPECT_EQ(textOf(w), QString::fromUtf8(row.text));
    }
    // The 18 controls less five labels and SpeedButton1. This also catches a focusable control
    // that has no row in the table.
    EXPECT_EQ(chain.size(), 12u);
    EXPECT_TRUE(form.SpeedButton1->icon().isNull());
}

TEST_F(FormDesign, WindowCaptionPlaceClientAreaAndOrder)
{
    TForm1 form;
    form.show();
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.windowTitle(), QString::fromUtf8("Замена 06.08.07"));
    EXPECT_EQ(form.pos(), QPoint(431, 195));
    // The designed client area is the central widget, without the menu bar. The height of the
    // window itself is therefore larger.
    EXPECT_EQ(form.centralWidget()->size(), QSize(496, 352));
    EXPECT_GE(form.centralWidget()->y(), form.menuBar()->height()); // below the menu bar
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_NE(form.minimumSize(), form.maximumSize()); // sizable
    // SetApp has not been called, so the form has to come up without a host.
    EXPECT_TRUE(form.Host() == nullptr);
}

TEST_F(FormDesign, MemosWrapAndShowTheirScrollBars)
{
    TForm1 form;
    struct Row {
        QPlainTextEdit* memo;
        Qt::ScrollBarPolicy vertical;
    };
    const Row rows[] = {
        {form.Memo1, Qt::ScrollBarAlwaysOn},
        {form.Memo2, Qt::ScrollBarAlwaysOn},
        {form.Memo3, Qt::ScrollBarAlwaysOff},
        {form.Memo4, Qt::ScrollBarAlwaysOff},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.memo->objectName().toStdString());
        EXPECT_EQ(row.memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(row.memo->verticalScrollBarPolicy(), row.vertical);
        EXPECT_EQ(row.memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_FALSE(row.memo->isReadOnly());
    }
}

TEST_F(FormDesign, Memo4AndTheGridLieInFrontOfMemo2)
{
    TForm1 form;
    // Both controls lie inside the area of Memo2, which spans x 0 to 493 from y 56 on. If they
    // came earlier in this list, Memo2 would cover them.
    const auto& children = form.centralWidget()->children(); // back to front
    auto at = [&](QObject* o) { return children.indexOf(o); };
    EXPECT_GT(at(form.Memo4), at(form.Memo2));
    EXPECT_GT(at(form.DBGrid1), at(form.Memo2));
}

TEST_F(FormDesign, ResizeMovesOnlyMemo1WhichKeepsItsHeight)
{
    TForm1 form;
    form.show();
    std::vector<std::pair<QWidget*, QRect>> before;
    // Direct children only: the inner widgets of Memo1 change with it and would break the check
    // that everything else keeps its place.
    for (auto* w : form.centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        before.emplace_back(w, w->geometry());

    struct Row {
        int dw, dh;
    };
    // The steps cover growing, shrinking and no change. The last one shows that undoing the
    // earlier steps brought back the designed layout.
    for (const Row row : {Row{120, 80}, Row{-100, -40}, Row{0, 0}}) {
        SCOPED_TRACE(std::to_string(row.dw) + "," + std::to_string(row.dh));
        form.resize(form.width() + row.dw, form.height() + row.dh);
        // Lets pending layout events be handled before the geometry is read.
        QApplication::processEvents();
        const QSize client = form.centralWidget()->size();
        EXPECT_EQ(client, QSize(496 + row.dw, 352 + row.dh));
        // Memo1 sticks to the bottom and takes the full width. With +120 and +80 the client area
        // is 616 by 432, so Memo1 starts at y 286 and is 616 wide.
        EXPECT_EQ(form.Memo1->geometry(), QRect(0, client.height() - 146, client.width(), 146));
        for (const auto& [w, place] : before) {
            if (w != form.Memo1) {
                EXPECT_EQ(w->geometry(), place) << w->objectName().toStdString();
            }
        }
        form.resize(form.width() - row.dw, form.height() - row.dh);
        QApplication::processEvents();
    }
}

struct MenuRow {
    const char* menu;
    const char* menuCaption;
    const char* item;
    const char* caption;
    bool checked;
};

// Items of one menu must stand together, since the test derives the menu list by dropping adjacent
// repeats: these seven rows give the three menus BD1, N1 and N4.
const MenuRow kMenu[] = {
    {"BD1", "BD", "Open1", "Open", false},
    {"BD1", "BD", "Close1", "Close", false},
    {"N1", "Еще БД", "N2", "Открыть", false},
    {"N1", "Еще БД", "N3", "Выполнить", false},
    {"N4", "Установки печати", "N5", "Обременение", true},
    {"N4", "Установки печати", "N6", "Недвижимость", false},
    {"N4", "Установки печати", "N7", "Посторонние", false},
};

TEST_F(FormDesign, MenuHoldsItsItemsInOrderWithTheCheckMarkOnN5)
{
    TForm1 form;
    std::vector<std::string> menus, items;
    for (QAction* top : form.MainMenu1->actions()) {
        QMenu* menu = top->menu();
        // Each entry of the bar has to open a menu. The check is fatal because the menu is used
        // right after it.
        ASSERT_NE(menu, nullptr);
        menus.push_back(menu->objectName().toStdString() + " " + top->text().toStdString());
        for (QAction* a : menu->actions())
            items.push_back(menu->objectName().toStdString() + "/" + a->objectName().toStdString() +
                            " " + a->text().toStdString() + (a->isChecked() ? " [x]" : ""));
    }
    std::vector<std::string> expectedMenus, expectedItems;
    for (const auto& row : kMenu) {
        const std::string menu = std::string(row.menu) + " " + row.menuCaption;
        if (expectedMenus.empty() || expectedMenus.back() != menu)
            expectedMenus.push_back(menu);
        expectedItems.push_back(std::string(row.menu) + "/" + row.item + " " + row.caption +
                                (row.checked ? " [x]" : ""));
    }
    EXPECT_EQ(menus, expectedMenus);
    EXPECT_EQ(items, expectedItems);
    EXPECT_EQ(form.MainMenu1, form.menuBar());
}

TEST_F(FormDesign, ClickingACheckedItemLeavesTheMarkToItsHandler)
{
    TForm1 form;
    TForm1::SetChecked(form.N6, true);
    // Qt toggles a checkable action when it is triggered, before the handler runs. The mark set
    // above must still be there afterwards.
    form.N6->trigger(); // N6's own handler decides the marks; Qt must not toggle it
    EXPECT_TRUE(TForm1::IsChecked(form.N6));
    TForm1::SetChecked(form.N6, false);
    EXPECT_FALSE(TForm1::IsChecked(form.N6));
    // Taking the mark away also has to make the action non-checkable again, so isCheckable cannot
    // be used as a fixed property of an item.
    EXPECT_FALSE(form.N6->isCheckable()); // no empty check box beside an unchecked item
}

struct LineRow {
    const char* name;
    std::vector<std::string> appended;
    const char* typed; // text the user put in first; nullptr: none
    std::vector<std::string> lines;
};

TEST(MemoLines, AppendAndReadByLogicalLine)
{
    // Lines are counted by paragraph, not by what is seen on screen. Memo4 depends on this: a long
    // text that wraps must still belong to one vertex.
    const std::string longLine(400, 'w'); // wraps many times in a 93-pixel memo
    // An empty memo gives no lines at all, yet an appended empty line counts as one. Typed text
    // ending in a break must not leave an empty line before the appended one, so "A\n" and "B"
    // give two lines, not three.
    const LineRow rows[] = {
        {"empty memo", {}, nullptr, {}},
        {"appended lines", {"A", "B", "C"}, nullptr, {"A", "B", "C"}},
        {"empty line kept", {"A", "", "C"}, nullptr, {"A", "", "C"}},
        {"wrapped line counts once", {longLine, "B"}, nullptr, {longLine, "B"}},
        {"after typed text without break", {"B"}, "A", {"A", "B"}},
        {"after typed text with break", {"B"}, "A\n", {"A", "B"}},
        {"Cyrillic", {"Не то"}, nullptr, {"Не то"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QPlainTextEdit memo;
        memo.resize(93, 121);
        memo.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        if (row.typed)
            memo.setPlainText(QString::fromUtf8(row.typed));
        for (const auto& line : row.appended)
            AppendLine(&memo, line);
        EXPECT_EQ(MemoLines(&memo), row.lines);
        // Reading past the end gives an empty string. The points for vertices beyond the last line
        // of Memo4 get their empty text in the same case.
        EXPECT_EQ(MemoLine(&memo, int(row.lines.size())), "");
        EXPECT_EQ(MemoLine(&memo, -1), "");
    }
}

} // namespace
} // namespace korvel::test
