/*
 * Draws a map and turns clicks into a selection. fit() derives one scale and offset from the
 * bounds of the model's objects, and toScreen() applies them to whatever is painted or hit-tested,
 * so a picked position matches the drawn one. Curved parts pass through FlattenPart() first, in
 * map units, and are scaled afterwards. The selection itself lives in the model: a click writes it
 * there, repaints and emits a signal for listeners.
 */
#include "MapView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr double Margin = 24;
constexpr double PickRadius = 5; // pixels

// Appends only the points strictly between a and b, so the caller adds the vertices themselves. A
// straight segment or two coinciding vertices add nothing, which also keeps the divisions by chord
// away from zero.
void appendArc(std::vector<QPointF>& out, const Vertex& a, const Vertex& b)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double chord = std::hypot(dx, dy);
    if (a.convexity == 0 || chord == 0)
        return;
    // The convexity is the tangent of a quarter of the sweep. A value of 1 from (0,0) to (2,0)
    // gives a sweep of pi, a centre at (1,0) and a radius of 1, and the arc runs through (1,-1).
    const double sweep = 4 * std::atan(a.convexity); // counter-clockwise when positive
    // The centre lies on the chord's perpendicular bisector, to the left for a
    // counter-clockwise arc of less than half a turn.
    const double toCentre = chord / 2 / std::tan(sweep / 2);
    const double cx = (a.x + b.x) / 2 - dy / chord * toCentre;
    const double cy = (a.y + b.y) / 2 + dx / chord * toCentre;
    const double r = std::hypot(a.x - cx, a.y - cy);
    const double start = std::atan2(a.y - cy, a.x - cx);
    // One step per 0.08 radians, at least 4 and at most 128. The half turn above gives 3.14 /
    // 0.08, cut to 39 steps, hence 38 points in between.
    const int steps = std::clamp(int(std::fabs(sweep) / 0.08), 4, 128);
    for (int i = 1; i < steps; ++i) {
        const double t = start + sweep * i / steps;
        out.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
    }
}

double distanceToSegment(QPointF p, QPointF a, QPointF b)
{
    const QPointF d = b - a;
    const double len2 = QPointF::dotProduct(d, d);
    // t is the foot of the perpendicular as a fraction of the segment, clamped so that beyond an
    // end the distance is taken to that end. A zero-length segment keeps t at 0 and measures to
    // the point a.
    double t = len2 > 0 ? QPointF::dotProduct(p - a, d) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const QPointF q = a + t * d - p;
    return std::hypot(q.x(), q.y());
}

QColor colourOf(const StyleLook& look)
{
    return QColor::fromRgb(look.rgb);
}

} // namespace

// A vertex's convexity bends the segment that leaves it, so in a closed part the last vertex
// shapes the way back to the first. The first point is not repeated at the end: a closed square
// with straight sides yields four points.
std::vector<QPointF> FlattenPart(const PartData& part)
{
    std::vector<QPointF> out;
    const auto& v = part.vertices;
    for (size_t i = 0; i < v.size(); ++i) {
        out.emplace_back(v[i].x, v[i].y);
        const bool last = i + 1 == v.size();
        if (!last)
            appendArc(out, v[i], v[i + 1]);
        else if (part.closed && v.size() > 1)
            appendArc(out, v[i], v[0]);
    }
    return out;
}

MapView::MapView(HostModel& model, StyleLooks looks, QWidget* parent)
    : QWidget(parent), model_(model), looks_(std::move(looks))
{
    setMinimumSize(320, 240);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xfb, 0xfa, 0xf5));
    setPalette(p);
    // The model keeps the listener after this widget is gone, so the lambda holds a QPointer,
    // which turns null on destruction, instead of a bare this.
    QPointer<MapView> self(this);
    model_.addCommitListener([self](const std::vector<std::string>&) {
        if (self)
            self->update();
    });
    fit();
}

std::string MapView::labelText(const ObjectData& object)
{
    for (const auto& [key, value] : object.semantics)
        if (value.kind() == Variant::Kind::Text)
            return value.text();
    return {};
}

bool MapView::isLabel(const ShapeData& shape) const
{
    auto it = looks_.find(shape.styleId);
    return it != looks_.end() && it->second.label;
}

// Joins the bounds of the objects that have at least one vertex; if none has, world_ keeps its
// former value. The smaller of the two axis scales is used so that the map keeps its proportions.
// A world of 100 by 50 in a 1000 by 700 widget gives min(9.52, 13.04) = 9.52 and an offset of (24,
// 112).
void MapView::fit()
{
    bool any = false;
    for (const auto& id : model_.objectIds()) {
        const ObjectData& o = *model_.find(id);
        bool has = false;
        for (const auto& s : o.shapes)
            for (const auto& p : s.parts)
                has = has || !p.vertices.empty();
        if (!has)
            continue;
        const Bounds b = ObjectBounds(o);
        // The first object replaces the old bounds instead of widening them, otherwise the view
        // could not shrink after a refit.
        if (!any)
            world_ = b;
        world_.x1 = std::min(world_.x1, b.x1);
        world_.y1 = std::min(world_.y1, b.y1);
        world_.x2 = std::max(world_.x2, b.x2);
        world_.y2 = std::max(world_.y2, b.y2);
        any = true;
    }
    // The tiny floor keeps the division finite when the vertices share one x or one y.
    const double w = std::max(world_.x2 - world_.x1, 1e-9);
    const double h = std::max(world_.y2 - world_.y1, 1e-9);
    scale_ = std::min((width() - 2 * Margin) / w, (height() - 2 * Margin) / h);
    // A widget no larger than its two margins makes the scale zero or negative. The negated test
    // also catches NaN.
    if (!(scale_ > 0))
        scale_ = 1;
    offset_ = QPointF((width() - w * scale_) / 2, (height() - h * scale_) / 2);
    update();
}

QPointF MapView::toScreen(double x, double y) const
{
    // Map y grows upward, the widget's downward.
    return QPointF(offset_.x() + (x - world_.x1) * scale_, height() - offset_.y() - (y - world_.y1) * scale_);
}

void MapView::resizeEvent(QResizeEvent*)
{
    fit();
}

void MapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& selection = model_.selection();
    auto screenPoints = [&](const PartData& part) {
        QPolygonF poly;
        for (const QPointF& q : FlattenPart(part))
            poly << toScreen(q.x(), q.y());
        return poly;
    };
    // Areas first, so that lines, points and labels stay visible on them.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& id : model_.objectIds()) {
            const ObjectData& o = *model_.find(id);
            const bool selected = std::find(selection.begin(), selection.end(), id) != selection.end();
            for (const auto& shape : o.shapes) {
                // A style missing from the table is drawn with a default StyleLook, and isLabel()
                // treats it as no label.
                const auto look = looks_.count(shape.styleId) ? looks_.at(shape.styleId) : StyleLook{};
                const QColor colour = colourOf(look);
                const bool label = isLabel(shape);
                for (const auto& part : shape.parts) {
                    const bool area = part.closed && part.vertices.size() > 2 && !label;
                    // Pass 0 takes the areas and pass 1 everything else, so a part is drawn in
                    // exactly one of them.
                    if ((pass == 0) != area)
                        continue;
                    const QPolygonF poly = screenPoints(part);
                    QPen pen(selected ? QColor(0xe6, 0x7e, 0x22) : colour, selected ? 3 : 1.5);
                    p.setPen(pen);
                    if (label && poly.size() >= 2) {
                        const QPointF a = poly[0], b = poly[1];
                        // The angle is measured between screen points, where y already points
                        // down, which matches the clockwise sense of rotate(). A segment rising at
                        // 45 degrees on the map gives -45 here and the text climbs with it.
                        const double angle = std::atan2(b.y() - a.y(), b.x() - a.x()) * 180 / M_PI;
                        p.save();
                        p.translate(a);
                        p.rotate(angle);
                        p.drawText(QPointF(0, -2), QString::fromStdString(labelText(o)));
                        p.restore();
                    } else if (poly.size() == 1) {
                        p.setBrush(colour);
                        p.drawEllipse(poly[0], selected ? 5 : 3.5, selected ? 5 : 3.5);
                        p.setBrush(Qt::NoBrush);
                    } else if (area) {
                        QColor fill = colour;
                        fill.setAlpha(selected ? 110 : 45);
                        p.setBrush(fill);
                        p.drawPolygon(poly);
                        p.setBrush(Qt::NoBrush);
                    } else {
                        p.drawPolyline(poly);
                    }
                }
            }
        }
}

// Walks the ids backwards because painting goes forwards, so the first hit is the one painted
// last. The tolerance for lines and points is in pixels and so does not depend on the scale, while
// an area is hit only inside its outline.
std::optional<std::string> MapView::objectAt(QPointF screen) const
{
    const auto ids = model_.objectIds();
    // Points, lines and labels lie above areas; among equals, the later one is on top.
    for (int pass = 0; pass < 2; ++pass)
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            const ObjectData& o = *model_.find(*it);
            for (const auto& shape : o.shapes)
                for (const auto& part : shape.parts) {
                    QPolygonF poly;
                    for (const QPointF& q : FlattenPart(part))
                        poly << toScreen(q.x(), q.y());
                    const bool area = part.closed && poly.size() > 2 && !isLabel(shape);
                    if (pass == 0 && !area) {
                        for (int i = 0; i < poly.size(); ++i) {
                            // The last point is paired with itself, so a part of a single point is
                            // still tested, as a segment of zero length.
                            const QPointF b = poly[std::min<int>(i + 1, poly.size() - 1)];
                            if (distanceToSegment(screen, poly[i], b) <= PickRadius)
                                return o.id;
                        }
                    }
                    if (pass == 1 && area && poly.containsPoint(screen, Qt::OddEvenFill))
                        return o.id;
                }
        }
    return std::nullopt;
}

void MapView::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const auto hit = objectAt(e->position());
    // Works on a copy so that it can be compared with the model's selection below. Clicking the
    // sole selected object again therefore emits no signal. Ctrl+click on empty ground keeps the
    // selection, a plain click there clears it.
    std::vector<std::string> selection = model_.selection();
    if (e->modifiers() & Qt::ControlModifier) {
        if (hit) {
            auto it = std::find(selection.begin(), selection.end(), *hit);
            if (it == selection.end())
                selection.push_back(*hit);
            else
                selection.erase(it);
        }
    } else {
        selection.clear();
        if (hit)
            selection.push_back(*hit);
    }
    if (selection != model_.selection()) {
        model_.setSelection(selection);
        update();
        emit selectionChanged();
    }
}

} // namespace korvel
