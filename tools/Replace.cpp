// "Замена": a point object at every vertex of the first selected object, each
// with the value of the coordinate table's row found by the vertex's x and y
// through the index "Koord", and the vertex's coordinates.

#include "UMain.h"

#include "NumberFormat.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace korvel {

namespace {

// One value of a new point, stored under the "InTableField" key `fieldKey`.
void StoreValue(const ComPtr<IVarkoMapObject>& point, const char* fieldKey, const Variant& value)
{
    const std::string table = ReadSetting("InTableField", "Table");
    const std::string field = ReadSetting("InTableField", fieldKey);
    point->SemData()->SetValue(table, field, value, 0);
}

// A blank field is the empty text, as its Memo4 line shows it.
Variant AttributeOf(const FieldValue& value)
{
    switch (value.kind) {
    case FieldValue::Kind::Text: return Variant(value.text);
    case FieldValue::Kind::Number: return Variant(value.number);
    case FieldValue::Kind::Null: break;
    }
    return Variant(std::string());
}

} // namespace

void TForm1::Button2Click()
{
    WorkingState& s = State();
    Edit1->setText(QString::fromStdString(ReadSetting("PointName", "Layer")));
    Edit2->setText(QString::fromStdString(ReadSetting("PointName", "Style")));
    Table1.Open();
    setCursor(Qt::WaitCursor);
    TakeSelectedObject();

    const char separator = RegionalDecimalSeparator();
    WalkActions actions;
    actions.vertex = [&] {
        Table1.SetIndexName("Koord");
        Table1.FindKey(s.x, s.y); // no match: the row the table stood on serves
        AppendLine(Memo2, std::to_string(s.vertexIndex + 1) + " " + Table1.Fields(1).AsString() + " " +
                              FormatTwoDecimals(Table1.Fields(3).AsFloat(), separator) + " " +
                              FormatTwoDecimals(Table1.Fields(4).AsFloat(), separator));
        AppendLine(Memo4, Table1.Fields(1).AsString());
        s.editObjects = App().ActiveDb()->MapObjects();
        s.newObject = s.editObjects->AddObject(Edit1->text().toStdString());
        const ComPtr<IVarkoShape> shape =
            s.newObject->Shapes()->Insert(0, Edit2->text().toStdString());
        s.newContour = shape->Contour();
        s.newPart = s.newContour->Insert(-1);
        s.newPart->InsertVertex(-1, s.x, s.y, 0);
        s.attributeValue = AttributeOf(Table1.Fields(1).AsVariant());
        StoreValue(s.newObject, "Field", s.attributeValue);
        StoreValue(s.newObject, "X", Variant(s.x));
        StoreValue(s.newObject, "Y", Variant(s.y));
        s.editObjects->UpdateChanges();
    };
    Walk(actions);

    AppendLine(Memo2, "Закончено");
    unsetCursor();
    QApplication::beep();
}

} // namespace korvel
