#pragma once

// varko's main window: the map view, the selected object's details beside it,
// and the menu that starts an add-in by its ProgID.

#include "HostModel.h"
#include "MapDatabase.h"

#include <QMainWindow>

#include <functional>
#include <string>

class QPlainTextEdit;

namespace korvel {

class MapView;

// Runs an add-in's Start, Example and Stop on the host's application object;
// throws with a description when it cannot. Set by the bus layer.
using AddinRunner = std::function<void(const std::string& progId, HostModel& model)>;

class VarkoWindow : public QMainWindow {
    Q_OBJECT
public:
    VarkoWindow(HostModel& model, StyleLooks looks, std::string mapPath, QWidget* parent = nullptr);

    void setAddinRunner(AddinRunner runner) { runner_ = std::move(runner); }
    MapView* view() const { return view_; }
    // What the details pane shows for the current selection.
    QString details() const;
    // Starts the add-in named by `progId`; an error is shown in a message box
    // (and on standard error) and makes it return false.
    bool runAddin(const std::string& progId);

public slots:
    void showDetails();
    // The selection was set from outside the view (the bus entry).
    void showSelection();

private:
    void askAndRunAddin();

    HostModel& model_;
    MapView* view_;
    QPlainTextEdit* details_;
    AddinRunner runner_;
};

// The details text of one object.
QString DescribeObject(const HostModel& model, const ObjectData& object);

} // namespace korvel
