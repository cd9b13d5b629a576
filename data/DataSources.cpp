// "Open" and "Close" under "BD", "Открыть" under "Еще БД", and the design
// settings of the statement query.

#include "UMain.h"
#include "UiService.h"

namespace korvel {

TQuery::TQuery() : Query("Query1")
{
    SetDatabaseName(KORVEL_QUERY_DESIGN_DIR);
    SetSQL({"select id  from printnedvij where number='28'"});
}

namespace {

// Shows OpenDialog1; false when the user cancels.
bool Execute(QWidget* parent, TOpenDialog& dialog)
{
    auto chosen = ui().openFile(parent, QString::fromStdString(dialog.Filter),
                                QString::fromStdString(dialog.FileName));
    if (!chosen)
        return false;
    dialog.FileName = chosen->toStdString();
    return true;
}

} // namespace

void TForm1::Open1Click()
{
    if (!Execute(this, OpenDialog1))
        return;
    Table1.SetDatabaseName(OpenDialog1.InitialDir);
    Table1.SetTableName(OpenDialog1.FileName);
    Table1.Open();
}

void TForm1::Close1Click() { Table1.Close(); }

void TForm1::N2Click()
{
    if (!Execute(this, OpenDialog1))
        return;
    Query1.SetDatabaseName(OpenDialog1.InitialDir);
}

} // namespace korvel
