// The way to the selected object and the walk over its geometry with the report
// lines in Memo1. Counts are read once; an index is reset only when its loop runs.

#include "UMain.h"

#include "NumberFormat.h"

namespace korvel {

namespace {

// Calling an empty std::function throws, so steps a command leaves out are skipped here.
void run(const std::function<void()>& action)
{
    if (action)
        action();
}

} // namespace

// Needs a selection with an object at index 0, and must run before Walk, which reads sourceObject.
void TForm1::TakeSelectedObject()
{
    WorkingState& s = State();
    s.objectId = App().Selection()->Ids(0);
    s.lookupObjects = App().ActiveDb()->MapObjects();
    s.sourceObject = s.lookupObjects->GetObject(s.objectId);
}

// The pass counters bound the loops while the shared indices choose the items, so an action may
// read those indices but must not change them.
void TForm1::Walk(const WalkActions& actions)
{
    WorkingState& s = State();
    const char separator = RegionalDecimalSeparator();
    auto general = [separator](double value) { return FormatGeneral(value, separator); };
    const int32_t shapeCount = s.sourceObject->Shapes()->Count();
    if (shapeCount < 1)
        return;
    s.shapeIndex = 0;
    for (int32_t shapePass = 0; shapePass < shapeCount; ++shapePass, ++s.shapeIndex) {
        s.shape = s.sourceObject->Shapes()->Item(s.shapeIndex);
        // Runs before the contour check, so it also sees shapes without a contour.
        run(actions.shape);
        AppendLine(Memo1, "ShapeStyleName: " + s.shape->Style()->Name());
        if (!s.shape->HasContour())
            continue;
        const int32_t partCount = s.shape->Contour()->Count();
        if (partCount < 1)
            continue;
        s.partIndex = 0;
        for (int32_t partPass = 0; partPass < partCount; ++partPass, ++s.partIndex) {
            // At this point State().part is still the part from before, or empty. An action here
            // can use partIndex but not the part itself.
            run(actions.part);
            s.part = s.shape->Contour()->Item(s.partIndex);
            AppendLine(Memo1, "  Part " + std::to_string(s.partIndex));
            AppendLine(Memo1, s.part->Closed() ? "  Эта часть контура замкнута."
                                               : "  Эта часть контура разомкнута.");
            AppendLine(Memo1, "  Площадь: " + general(s.part->Area()) + " мм.");
            AppendLine(Memo1, "  Периметр: " + general(s.part->Perimeter()) + " мм.");
            const int32_t vertexCount = s.part->VertexCount();
            if (vertexCount >= 1) {
                // Numbering restarts in each part: two parts of 3 vertices give 0, 1, 2, 0, 1, 2.
                // Button2Click prints these plus one.
                s.vertexIndex = 0;
                for (int32_t vertexPass = 0; vertexPass < vertexCount;
                     ++vertexPass, ++s.vertexIndex) {
                    // Fills the shared x and y that the vertex actions copy, so it has to come
                    // before them.
                    s.part->GetVertex(s.vertexIndex, s.x, s.y, s.convexity);
                    AppendLine(Memo1, "    Vertex " + std::to_string(s.vertexIndex) +
                                          ": x = " + general(s.x) + ", y = " + general(s.y) +
                                          ", convexity = " + general(s.convexity));
                    run(actions.vertex);
                }
            }
            // Pairs with the part action even when there are no vertices, so Button4Click closes
            // each part it inserts.
            run(actions.partEnd);
        }
    }
}

} // namespace korvel
