// "Площадь": one new object on the "Участок" layer whose single shape holds a
// closed, straight-edged copy of every contour part of the first selected object.

#include "UMain.h"

#include <QLineEdit>
#include <QPlainTextEdit>

namespace korvel {

void TForm1::Button4Click()
{
    WorkingState& s = State();
    Edit1->setText(QString::fromStdString(ReadSetting("Участок", "Layer")));
    Edit2->setText(QString::fromStdString(ReadSetting("Участок", "Style")));

    s.editObjects = App().ActiveDb()->MapObjects();
    s.newObject = s.editObjects->AddObject(Edit1->text().toStdString());
    const ComPtr<IVarkoShape> newShape =
        s.newObject->Shapes()->Insert(0, Edit2->text().toStdString());
    s.newContour = newShape->Contour();

    TakeSelectedObject();
    WalkActions copy;
    copy.part = [&] { s.newPart = s.newContour->Insert(-1); };
    copy.vertex = [&] { s.newPart->InsertVertex(-1, s.x, s.y, 0); };
    copy.partEnd = [&] { s.newPart->SetClosed(VARIANT_TRUE); };
    Walk(copy);

    s.editObjects->UpdateChanges();
    AppendLine(Memo2, "Закончено");
}

} // namespace korvel
