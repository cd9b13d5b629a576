// "Координаты": every row of the open coordinate table receives the x and y of
// the vertices of its object's shapes in the style "DB"/"StyleName"; each
// vertex overwrites the row, so the last one visited stays.

#include "UMain.h"

#include "NumberFormat.h"

#include <QPlainTextEdit>

namespace korvel {

// Object IDs come from field 0 of the table, not from the selection, so this command needs neither
// TakeSelectedObject nor Walk and runs its own loops. The loops still move the shared indices, x
// and y, so nothing called inside them may change those.
void TForm1::Button3Click()
{
    WorkingState& s = State();
    const char separator = RegionalDecimalSeparator();
    s.rowNumber = 1;
    Table1.First();
    while (!Table1.Eof()) {
        s.secondObjects = App().ActiveDb()->MapObjects();
        s.secondObject = s.secondObjects->GetObject(Table1.Fields(0).AsString());
        const int32_t shapeCount = s.secondObject->Shapes()->Count();
        if (shapeCount >= 1) {
            s.shapeIndex = 0;
            for (int32_t shapePass = 0; shapePass < shapeCount; ++shapePass, ++s.shapeIndex) {
                s.secondShape = s.secondObject->Shapes()->Item(s.shapeIndex);
                // A missing setting is compared as one space. The loop header advances both
                // counters, so this skip keeps shapeIndex level with shapePass.
                if (s.secondShape->Style()->Name() != ReadSetting("DB", "StyleName"))
                    continue;
                const int32_t partCount = s.secondShape->Contour()->Count();
                if (partCount < 1)
                    continue;
                s.partIndex = 0;
                for (int32_t partPass = 0; partPass < partCount; ++partPass, ++s.partIndex) {
                    s.secondPart = s.secondShape->Contour()->Item(s.partIndex);
                    const int32_t vertexCount = s.secondPart->VertexCount();
                    if (vertexCount < 1)
                        continue;
                    s.vertexIndex = 0;
                    for (int32_t vertexPass = 0; vertexPass < vertexCount;
                         ++vertexPass, ++s.vertexIndex) {
                        s.secondPart->GetVertex(s.vertexIndex, s.x, s.y, s.convexity);
                        const std::string x = FormatGeneral(s.x, separator);
                        const std::string y = FormatGeneral(s.y, separator);
                        // Three matching vertices in the second row give three lines that start
                        // with 2.
                        AppendLine(Memo2, std::to_string(s.rowNumber) + " " +
                                              Table1.Fields(1).AsString() + " " + x + " " + y);
                        // Both coordinates go in between one Edit and one Post. RunHandler's Flush
                        // takes posted rows to the files after the command.
                        Table1.Edit();
                        Table1.Fields(3).SetAsString(x);
                        Table1.Fields(4).SetAsString(y);
                        Table1.Post();
                    }
                }
            }
        }
        // Rows without a matching shape count too, so the number is the row's place in the table's
        // current order.
        ++s.rowNumber;
        Table1.Next();
    }
}

} // namespace korvel
