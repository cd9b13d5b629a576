// "Топо": a point object at every vertex of the one selected object, each with
// the linked text of the same number from Memo4 and the vertex's coordinates.

#include "UMain.h"

#include "UiService.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace korvel {

namespace {

// One value of a new point, stored under the "InTableField" key `fieldKey`.
void StoreValue(const ComPtr<IVarkoMapObject>& point, const char* fieldKey, const Variant& value)
{
    const std::string field = ReadSetting("InTableField", fieldKey);
    const std::string table = ReadSetting("InTableField", "Table");
    point->SemData()->SetValue(table, field, value, 0);
}

} // namespace

void TForm1::Button1Click()
{
    WorkingState& s = State();
    if (App().Selection()->Count() != 1) {
        ui().showMessage(this, QString::fromUtf8("Выберите один объект."));
        return;
    }
    TakeSelectedObject();

    // A linked object that cannot be read leaves "Не то" in its place.
    const int32_t linkedCount = s.sourceObject->LinkedObjects()->Count();
    if (linkedCount >= 1) {
        s.shapeIndex = 0;
        for (int32_t pass = 0; pass < linkedCount; ++pass, ++s.shapeIndex) {
            try {
                s.secondObjects = App().ActiveDb()->MapObjects();
                const WideString linkedId = s.sourceObject->LinkedObjects()->Id(s.shapeIndex);
                s.secondObject = s.secondObjects->GetObject(linkedId);
                const std::string field = ReadSetting("TableField", "Field");
                const std::string table = ReadSetting("TableField", "Table");
                AppendLine(Memo4, s.secondObject->SemData()->GetText(table, field, 0));
            } catch (const std::exception&) {
                AppendLine(Memo4, "Не то");
            }
        }
    }

    Edit1->setText(QString::fromStdString(ReadSetting("PointName", "Layer")));
    Edit2->setText(QString::fromStdString(ReadSetting("PointName", "Style")));

    WalkActions actions;
    actions.vertex = [&] {
        s.editObjects = App().ActiveDb()->MapObjects();
        s.newObject = s.editObjects->AddObject(Edit1->text().toStdString());
        const ComPtr<IVarkoShape> shape =
            s.newObject->Shapes()->Insert(0, Edit2->text().toStdString());
        s.newContour = shape->Contour();
        s.newPart = s.newContour->Insert(-1);
        s.newPart->InsertVertex(-1, s.x, s.y, 0);
        s.attributeValue = Variant(MemoLine(Memo4, s.vertexIndex));
        StoreValue(s.newObject, "Field", s.attributeValue);
        StoreValue(s.newObject, "X", Variant(s.x));
        StoreValue(s.newObject, "Y", Variant(s.y));
        s.editObjects->UpdateChanges();
    };
    Walk(actions);

    AppendLine(Memo2, "Закончено");
}

} // namespace korvel
