#pragma once

// The map drawn in a widget: areas filled, lines and points in their style's
// colour, labels as text along their segment, the selection marked. A click
// selects the object under the cursor; Ctrl adds or removes it.

#include "HostModel.h"
#include "MapDatabase.h"

#include <QPointF>
#include <QWidget>

#include <optional>

namespace korvel {

class MapView : public QWidget {
    Q_OBJECT
public:
    MapView(HostModel& model, StyleLooks looks, QWidget* parent = nullptr);

    // Widget position of a map point, under the current fit.
    QPointF toScreen(double x, double y) const;
    // The topmost object under a widget position.
    std::optional<std::string> objectAt(QPointF screen) const;
    // The text a label object shows: its first text value.
    static std::string labelText(const ObjectData& object);

    // Fits the whole map into the widget again.
    void fit();

signals:
    void selectionChanged();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    bool isLabel(const ShapeData& shape) const;

    HostModel& model_;
    StyleLooks looks_;
    Bounds world_{0, 0, 1, 1};
    double scale_ = 1;
    QPointF offset_;
};

// The points of a part with its arcs flattened, in map units.
std::vector<QPointF> FlattenPart(const PartData& part);

} // namespace korvel
