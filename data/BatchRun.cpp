// "Выполнить": for every row of the query in Memo3, a closed areal copy of the
// row's object on the layer of Edit1, a number label beside its centre, and
// one statement line in a new workbook, worded after the marked preset.

#include "UMain.h"

#include "Dispatch.h"
#include "NumberFormat.h"

#include <QAction>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace korvel {

// Query1 drives the loop: field 0 names the source object, field 1 holds the number and field 2
// the name used in the wording. The callbacks given to Walk and the steps after it share one
// WorkingState, so a row must set its objects before Walk and read the area only afterwards.
void TForm1::N3Click()
{
    WorkingState& s = State();
    const char separator = RegionalDecimalSeparator();
    int32_t sheetRow = 1;

    const ComPtr<IDispatchObject> excel = CreateOleObject("Excel.Application");
    const ComPtr<IDispatchObject> workbooks =
        DispatchOf(excel->Invoke("Workbooks", InvokeKind::PropertyGet, {}));
    const ComPtr<IDispatchObject> workbook =
        DispatchOf(workbooks->Invoke("Add", InvokeKind::Method, {Variant("c:\\test.xls")}));
    const ComPtr<IDispatchObject> sheet =
        DispatchOf(workbook->Invoke("ActiveSheet", InvokeKind::PropertyGet, {}));

    std::vector<std::string> sql;
    for (int i = 0; i < MemoLineCount(Memo3); ++i)
        sql.push_back(MemoLine(Memo3, i));
    Query1.SetSQL(sql);
    Query1.Close(); // the same text runs afresh too
    Query1.Open();

    // The copies of all rows go through this one collection, while the lookup and label
    // collections are fetched anew for each row.
    s.editObjects = App().ActiveDb()->MapObjects();
    while (!Query1.Eof()) {
        s.objectId = Query1.AsString(0);
        s.lookupObjects = App().ActiveDb()->MapObjects();
        s.sourceObject = s.lookupObjects->GetObject(s.objectId);
        s.newObject = s.editObjects->AddObject(Edit1->text().toStdString());

        // The current part is this row's only when the walk reached a part.
        bool partWalked = false;
        // These callbacks build on one another: shape sets newContour, part inserts into it and
        // sets newPart, and vertex and partEnd work on newPart. Called in another order they would
        // write into the previous row's copy.
        WalkActions copy;
        copy.shape = [&] {
            const ComPtr<IVarkoShape> newShape =
                s.newObject->Shapes()->Insert(0, Edit2->text().toStdString());
            s.newContour = newShape->Contour();
        };
        copy.part = [&] {
            s.newPart = s.newContour->Insert(-1);
            partWalked = true;
        };
        copy.vertex = [&] { s.newPart->InsertVertex(-1, s.x, s.y, 0); };
        // Closes the copied part without asking whether the source part was closed.
        copy.partEnd = [&] { s.newPart->SetClosed(VARIANT_TRUE); };
        Walk(copy);
        s.editObjects->UpdateChanges();

        const double x1 = s.sourceObject->X1();
        const double x2 = s.sourceObject->X2();
        const double y1 = s.sourceObject->Y1();
        const double y2 = s.sourceObject->Y2();
        const double cx = (x1 + x2) / 2;
        const double cy = (y1 + y2) / 2;
        AppendLine(Memo2, FormatGeneral(cx, separator) + " " + FormatGeneral(cy, separator));

        s.secondObjects = App().ActiveDb()->MapObjects();
        s.secondObject = s.secondObjects->AddObject(Edit1->text().toStdString());
        const ComPtr<IVarkoShape> labelShape =
            s.secondObject->Shapes()->Insert(0, Edit3->text().toStdString());
        s.secondNewContour = labelShape->Contour();
        s.secondPart = s.secondNewContour->Insert(-1);
        s.secondPart->InsertVertex(-1, cx - 5, cy - 5, 0);
        s.secondPart->InsertVertex(-1, cx - 5, cy + 5, 0);
        const std::string number = Query1.AsString(1);
        const std::string name = Query1.AsString(2);
        s.secondObject->SemData()->SetValue("Номер участка", "Number", Variant(number), 0);
        s.secondObjects->UpdateChanges();

        // An object without contour parts encloses no area.
        auto area = [&] { return FormatAreaText(partWalked ? s.part->Area() : 0.0, separator); };
        // Captures sheetRow by reference, so the statement lands in column 1 of the row that is
        // current at the call.
        auto write = [&](const std::string& statement) {
            sheet->Invoke("Cells", InvokeKind::PropertyPut,
                          {Variant(sheetRow), Variant(int32_t{1}), Variant(statement)});
        };
        // The three tests are independent and write to the same cell. The preset handlers mark one
        // item and clear the other two, so one wording applies; with none marked the cell stays
        // empty.
        if (IsChecked(N5))
            write("зем. участок " + number + " площадью " + area() +
                  " обременен правами для обслуживания " + name);
        if (IsChecked(N6))
            write(number + " " + name + "         " + area());
        if (IsChecked(N7))
            write("зем. участок " + number + " площадью " + area() +
                  " обременен правами постороннего землепользователя для обслуживания " + name);

        Query1.Next();
        // Advances even when nothing was written, which keeps sheet row n on the query's nth row.
        ++sheetRow;
    }

    AppendLine(Memo2, "Закончено");
    excel->Invoke("Quit", InvokeKind::Method, {});
}

} // namespace korvel
