// The statement presets under "Установки печати": each marks its item, fills
// the layer, style and label-style fields from its settings section and puts
// the query template for its table into Memo3.

#include "UMain.h"

#include <QAction>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace korvel {

namespace {

// The preset's table; only the query template uses it.
std::string gTableName;

QString qt(const std::string& s) { return QString::fromStdString(s); }

// Memo3 becomes the one template line, with the caret behind "number=" where
// the user types the value to match.
void PutQueryTemplate(QPlainTextEdit* memo)
{
    memo->clear();
    AppendLine(memo, "select id,nomer,name from " + gTableName + " where number=");
    memo->moveCursor(QTextCursor::Start);
    memo->moveCursor(QTextCursor::EndOfBlock);
}

} // namespace

void TForm1::N5Click()
{
    SetChecked(N5, true);
    SetChecked(N6, false);
    SetChecked(N7, false);
    // The labels of this preset bear the style of the copied objects.
    Edit1->setText(qt(ReadSetting("Сервитуты", "Layer")));
    Edit2->setText(qt(ReadSetting("Сервитуты", "Style")));
    Edit3->setText(qt(ReadSetting("Сервитуты", "Style")));
    gTableName = ReadSetting("Сервитуты", "TableName");
    PutQueryTemplate(Memo3);
}

void TForm1::N6Click()
{
    SetChecked(N6, true);
    SetChecked(N5, false);
    SetChecked(N7, false);
    Edit1->setText(qt(ReadSetting("Недвижимость", "Layer")));
    Edit3->setText(qt(ReadSetting("Недвижимость", "Подпись")));
    Edit2->setText(qt(ReadSetting("Недвижимость", "Style")));
    gTableName = ReadSetting("Недвижимость", "TableName");
    PutQueryTemplate(Memo3);
}

void TForm1::N7Click()
{
    SetChecked(N7, true);
    SetChecked(N5, false);
    SetChecked(N6, false);
    Edit1->setText(qt(ReadSetting("Посторонние", "Layer")));
    Edit3->setText(qt(ReadSetting("Посторонние", "Подпись")));
    Edit2->setText(qt(ReadSetting("Посторонние", "Style")));
    gTableName = ReadSetting("Посторонние", "TableName");
    PutQueryTemplate(Memo3);
}

} // namespace korvel
