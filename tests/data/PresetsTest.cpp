// The statement presets "Обременение", "Недвижимость" and "Посторонние":
// check marks, the three fields and the query template in Memo3.

#include "WindowTestSupport.h"

#include <QAction>
#include <QLineEdit>

namespace korvel::test {
namespace {

using Lines = std::vector<std::string>;

// The values differ by section and key, so one read from the wrong place shows in the failure
// text. S-LABEL is there to prove that "Обременение" does not use it.
const char* const kPresetsIni = "[Сервитуты]\nLayer=S-LAYER\nStyle=S-STYLE\nПодпись=S-LABEL\n"
                                "TableName=printserv\n"
                                "[Недвижимость]\nLayer=N-LAYER\nStyle=N-STYLE\nПодпись=N-LABEL\n"
                                "TableName=printnedvij\n"
                                "[Посторонние]\nLayer=P-LAYER\nStyle=P-STYLE\nПодпись=P-LABEL\n"
                                "TableName=printpost\n";

// Stands for a menu action in rows that are built before any window exists; itemOf() turns it into
// the action of a given form.
enum class Item { N5, N6, N7 };

QAction* itemOf(TForm1& form, Item item)
{
    switch (item) {
    case Item::N5: return form.N5;
    case Item::N6: return form.N6;
    case Item::N7: return form.N7;
    }
    // Reached for a value outside the enumeration; the cases above return for all three items.
    return nullptr;
}

struct Marks {
    bool n5, n6, n7;
    // Comparing all three marks at once catches a second mark left standing as well as a missing
    // one.
    bool operator==(const Marks&) const = default;
};

// googletest finds this function through the namespace of Marks, so it has to stay beside the
// type. It makes a failed comparison print the three marks by name.
void PrintTo(const Marks& m, std::ostream* os)
{
    *os << "N5=" << m.n5 << " N6=" << m.n6 << " N7=" << m.n7;
}

Marks marksOf(const TForm1& form)
{
    return {TForm1::IsChecked(form.N5), TForm1::IsChecked(form.N6), TForm1::IsChecked(form.N7)};
}

// One scenario: the settings, the state of Memo3 and a chain of clicks on one window, followed by
// what the window must show at the end.
struct PresetRow {
    const char* name;
    const char* ini; // nullptr: no DB.ini
    std::vector<std::string> memo3Before; // appended after clearing; empty: the design line stays
    std::vector<Item> clicks;
    // expected after the last click
    Marks marks;
    const char* edit1;
    const char* edit2;
    const char* edit3;
    Lines memo3;
};

// "Обременение" takes its label style from Style, the other two from Подпись. A value that is
// missing reads as one space, which also stands in for the table name: "from", a space, the value
// and another space give three spaces before "where". The template ends after "number=" so that a
// number can be added.
std::vector<PresetRow> presetRows()
{
    return {
        {"Обременение reads Сервитуты, label style from Style", kPresetsIni, {}, {Item::N5},
         {true, false, false}, "S-LAYER", "S-STYLE", "S-STYLE",
         {"select id,nomer,name from printserv where number="}},
        {"Недвижимость reads its label style from Подпись", kPresetsIni, {}, {Item::N6},
         {false, true, false}, "N-LAYER", "N-STYLE", "N-LABEL",
         {"select id,nomer,name from printnedvij where number="}},
        {"Посторонние reads its own section", kPresetsIni, {}, {Item::N7},
         {false, false, true}, "P-LAYER", "P-STYLE", "P-LABEL",
         {"select id,nomer,name from printpost where number="}},
        {"Недвижимость after Обременение leaves only Недвижимость marked", kPresetsIni, {},
         {Item::N5, Item::N6}, {false, true, false}, "N-LAYER", "N-STYLE", "N-LABEL",
         {"select id,nomer,name from printnedvij where number="}},
        {"Обременение after Посторонние moves the mark back", kPresetsIni, {},
         {Item::N7, Item::N5}, {true, false, false}, "S-LAYER", "S-STYLE", "S-STYLE",
         {"select id,nomer,name from printserv where number="}},
        {"a marked item chosen again stays marked", kPresetsIni, {}, {Item::N6, Item::N6},
         {false, true, false}, "N-LAYER", "N-STYLE", "N-LABEL",
         {"select id,nomer,name from printnedvij where number="}},
        {"several lines and a completed query are replaced by the one template line",
         kPresetsIni, {"select id,nomer,name from printpost where number='7'", "and more", "lines"},
         {Item::N7}, {false, false, true}, "P-LAYER", "P-STYLE", "P-LABEL",
         {"select id,nomer,name from printpost where number="}},
        {"a missing section: one space in every field and between the words", "[DB]\nPathName=x\n",
         {}, {Item::N6}, {false, true, false}, " ", " ", " ",
         {"select id,nomer,name from   where number="}},
        {"no DB.ini at all", nullptr, {}, {Item::N5}, {true, false, false}, " ", " ", " ",
         {"select id,nomer,name from   where number="}},
        {"a preset without a table name does not keep the previous one",
         "[Недвижимость]\nTableName=printnedvij\n[Посторонние]\nLayer=P-LAYER\n", {},
         {Item::N6, Item::N7}, {false, false, true}, "P-LAYER", " ", " ",
         {"select id,nomer,name from   where number="}},
        {"missing keys only: the others are still read",
         "[Посторонние]\nStyle=P-STYLE\nTableName=printpost\n", {}, {Item::N7},
         {false, false, true}, " ", "P-STYLE", " ",
         {"select id,nomer,name from printpost where number="}},
        {"names in other letter case, values in quotes",
         "[недвижимость]\nLAYER = \"N L\"\nstyle='N-STYLE'\nподпись=N-LABEL\ntablename=print nedvij\n",
         {}, {Item::N6}, {false, true, false}, "N L", "N-STYLE", "N-LABEL",
         {"select id,nomer,name from print nedvij where number="}},
    };
}

TEST(Presets, MarkTheItemFillTheFieldsAndWriteTheTemplate)
{
    for (const auto& row : presetRows()) {
        SCOPED_TRACE(row.name);
        // A new settings folder for each row keeps one row's DB.ini from being read by the next.
        WindowsDir windows;
        if (row.ini)
            windows.writeIni(row.ini);
        TForm1 form;
        // Text that no row expects, so a field the preset fails to overwrite is noticed, even
        // where the expected value is a single space.
        form.Edit1->setText("typed layer");
        form.Edit2->setText("typed style");
        form.Edit3->setText("typed label");
        // With nothing to append, the memo keeps the line it has by design, and the preset must
        // replace that one too.
        if (!row.memo3Before.empty()) {
            form.Memo3->clear();
            for (const auto& line : row.memo3Before)
                AppendLine(form.Memo3, line);
        }
        // The clicks share one window and the checks follow the last, so anything left over from
        // an earlier preset shows up.
        for (Item item : row.clicks)
            itemOf(form, item)->trigger();
        EXPECT_EQ(marksOf(form), row.marks);
        EXPECT_EQ(form.Edit1->text().toStdString(), row.edit1);
        EXPECT_EQ(form.Edit2->text().toStdString(), row.edit2);
        EXPECT_EQ(form.Edit3->text().toStdString(), row.edit3);
        EXPECT_EQ(MemoLines(form.Memo3), row.memo3);
    }
}

// The expected fields belong to the second click; the first one serves to load the old values.
struct RereadRow {
    const char* name;
    Item item;
    const char* changedIni; // written between the two clicks; nullptr: DB.ini removed
    const char* edit1;
    const char* edit2;
    const char* edit3;
    const char* memo3;
};

// Every click reads DB.ini afresh, also when the same preset is chosen again.
TEST(Presets, ReadTheSettingsFileAfreshAtEveryClick)
{
    // The new values end in 2 or carry it in their prefix, so none equals its counterpart in
    // kPresetsIni and a remembered value cannot pass for a fresh one.
    const RereadRow rows[] = {
        {"Обременение", Item::N5,
         "[Сервитуты]\nLayer=S2\nStyle=S2-STYLE\nПодпись=S2-LABEL\nTableName=serv2\n", "S2",
         "S2-STYLE", "S2-STYLE", "select id,nomer,name from serv2 where number="},
        {"Недвижимость", Item::N6,
         "[Недвижимость]\nLayer=N2\nStyle=N2-STYLE\nПодпись=N2-LABEL\nTableName=nedv2\n", "N2",
         "N2-STYLE", "N2-LABEL", "select id,nomer,name from nedv2 where number="},
        {"Посторонние", Item::N7,
         "[Посторонние]\nLayer=P2\nStyle=P2-STYLE\nПодпись=P2-LABEL\nTableName=post2\n", "P2",
         "P2-STYLE", "P2-LABEL", "select id,nomer,name from post2 where number="},
        {"file removed", Item::N6, nullptr, " ", " ", " ",
         "select id,nomer,name from   where number="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowsDir windows;
        // Written before the first click so that the window has old values to give up. In the
        // "file removed" row these must turn into single spaces.
        windows.writeIni(kPresetsIni);
        TForm1 form;
        QAction* item = itemOf(form, row.item);
        item->trigger();
        if (row.changedIni)
            windows.writeIni(row.changedIni);
        else
            windows.removeIni();
        // The same action is triggered on the same window, so the changed file is the sole
        // difference between the two clicks.
        item->trigger();
        // The item was already marked by the first click, and a second click must not switch the
        // mark off.
        EXPECT_TRUE(TForm1::IsChecked(item));
        EXPECT_EQ(form.Edit1->text().toStdString(), row.edit1);
        EXPECT_EQ(form.Edit2->text().toStdString(), row.edit2);
        EXPECT_EQ(form.Edit3->text().toStdString(), row.edit3);
        EXPECT_EQ(MemoLines(form.Memo3), Lines{row.memo3});
    }
}

// Both windows exist before the click, so a field or mark shared between windows would show in the
// second one.
TEST(Presets, LeaveTheOtherWindowsFieldsAndMarksAlone)
{
    WindowsDir windows;
    windows.writeIni(kPresetsIni);
    TForm1 first;
    TForm1 second;
    first.N7->trigger();
    // The extra parentheses keep the commas in the braces from being read as further macro
    // arguments. The values here and below are those a window starts with.
    EXPECT_EQ(marksOf(second), (Marks{true, false, false}));
    EXPECT_EQ(second.Edit1->text().toStdString(), "000100095C18");
    EXPECT_EQ(second.Edit3->text().toStdString(), "000100095C48");
    EXPECT_EQ(MemoLines(second.Memo3),
              Lines{"select id,nomer,name from printnedvij where number='28'"});
}

} // namespace
} // namespace korvel::test
