/*
 * Puts the map view, a text pane about the selection and the add-in menu into one window. The
 * model holds the selection, and showDetails() rebuilds the pane's text from it in full. That
 * happens after a click in the view, after a commit, after an add-in run and when showSelection()
 * is called for a change made elsewhere. Add-ins are started through a function set from outside,
 * so the window does not know how they run.
 */
#include "VarkoWindow.h"

#include "MapView.h"

#include <QDockWidget>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStatusBar>

#include <charconv>
#include <iostream>

namespace korvel {

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Writes the shortest digits that read back as the same double, with a decimal point whatever the
// locale: 0.1 stays "0.1". to_chars adds no terminator, so the length is passed on.
QString num(double d)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, int(r.ptr - buf));
}

// An id missing from the table is still shown, followed by a question mark.
QString named(const std::map<std::string, std::string>& table, const std::string& id)
{
    auto it = table.find(id);
    return it == table.end() ? q(id) + " (?)" : q(id) + " «" + q(it->second) + "»";
}

} // namespace

// Builds plain text from the object alone, without touching the window. Shapes and parts are
// numbered from 0, and the headings for semantics and links appear only when there is something to
// list.
QString DescribeObject(const HostModel& model, const ObjectData& o)
{
    QString t;
    t += "Объект " + q(o.id) + "\n";
    t += "Слой: " + named(model.layers(), o.layerId) + "\n";
    for (size_t si = 0; si < o.shapes.size(); ++si) {
        const ShapeData& s = o.shapes[si];
        // The style and the contour note go in through one arg() call, which replaces both places
        // at once, so a percent sign with a digit in a style name is not taken for a placeholder.
        t += QString("Форма %1: стиль %2%3\n")
                 .arg(si)
                 .arg(named(model.styles(), s.styleId), s.hasContour ? "" : ", без контура");
        for (size_t pi = 0; pi < s.parts.size(); ++pi) {
            const PartData& p = s.parts[pi];
            t += QString("  часть %1: %2, вершин %3, площадь %4, периметр %5\n")
                     .arg(pi)
                     .arg(p.closed ? "замкнута" : "разомкнута")
                     .arg(p.vertices.size())
                     .arg(num(PartArea(p)), num(PartPerimeter(p)));
        }
    }
    if (!o.semantics.empty())
        t += "Семантика:\n";
    for (const auto& [key, value] : o.semantics)
        t += "  " + q(key.table) + " / " + q(key.field) + " = " +
             (value.kind() == Variant::Kind::Text ? q(value.text()) : num(value.toDouble())) + "\n";
    if (!o.linked.empty()) {
        QStringList ids;
        for (const auto& id : o.linked)
            ids << q(id);
        t += "Связанные объекты: " + ids.join(", ") + "\n";
    }
    return t;
}

// The child widgets get the window as parent, and Qt deletes them with it. The details pane has to
// exist before showDetails() is called at the end.
VarkoWindow::VarkoWindow(HostModel& model, StyleLooks looks, std::string mapPath, QWidget* parent)
    : QMainWindow(parent), model_(model)
{
    setWindowTitle("varko — " + q(mapPath));
    view_ = new MapView(model, std::move(looks), this);
    setCentralWidget(view_);
    details_ = new QPlainTextEdit(this);
    details_->setReadOnly(true);
    details_->setObjectName("details");
    auto* dock = new QDockWidget("Объект", this);
    dock->setObjectName("detailsDock");
    dock->setWidget(details_);
    addDockWidget(Qt::RightDockWidgetArea, dock);

    auto* map = menuBar()->addMenu("&Карта");
    map->addAction("Вписать в окно", view_, &MapView::fit);
    map->addSeparator();
    map->addAction("Выход", this, &QWidget::close);
    auto* addins = menuBar()->addMenu("&Надстройки");
    addins->addAction("Запустить надстройку…", this, &VarkoWindow::askAndRunAddin);

    connect(view_, &MapView::selectionChanged, this, &VarkoWindow::showDetails);
    // As the model may call the listener after the window is destroyed, a QPointer guards the
    // access.
    QPointer<VarkoWindow> self(this);
    model_.addCommitListener([self](const std::vector<std::string>& ids) {
        if (self) {
            self->showDetails();
            self->statusBar()->showMessage(QString("Сохранено объектов: %1").arg(ids.size()), 4000);
        }
    });
    resize(1000, 700);
    showDetails();
}

QString VarkoWindow::details() const
{
    return details_->toPlainText();
}

// Only the first selected object is described. With three selected, the text starts with the count
// 3 and goes on with the details of the first. An id the model no longer finds gives a short
// notice instead.
void VarkoWindow::showDetails()
{
    const auto& selection = model_.selection();
    QString text;
    if (selection.empty())
        text = "Ничего не выделено. Щелчок выделяет объект, Ctrl+щелчок добавляет.";
    if (selection.size() > 1)
        text = QString("Выделено объектов: %1\n\n").arg(selection.size());
    if (!selection.empty()) {
        const ObjectData* o = model_.find(selection.front());
        text += o ? DescribeObject(model_, *o) : "Объект " + q(selection.front()) + " не найден\n";
    }
    details_->setPlainText(text);
}

// Setting the selection in the model directly does not emit the view's signal, so both the drawing
// and the text are refreshed here.
void VarkoWindow::showSelection()
{
    view_->update();
    showDetails();
}

// Cancelling the dialog or entering only blanks starts nothing.
void VarkoWindow::askAndRunAddin()
{
    bool ok = false;
    const QString progId = QInputDialog::getText(this, "Надстройка", "ProgID надстройки:",
                                                 QLineEdit::Normal, "Korvel.AX_Object", &ok);
    if (ok && !progId.trimmed().isEmpty())
        runAddin(progId.trimmed().toStdString());
}

// Returns when the runner has returned and, after an error, when the message box is closed, so the
// caller can act on the result straight away.
bool VarkoWindow::runAddin(const std::string& progId)
{
    if (!runner_) {
        QMessageBox::information(this, "Надстройка",
                                 "Надстройки недоступны: этот varko собран без запуска надстроек (" +
                                     q(progId) + ").");
        return false;
    }
    bool ok = true;
    try {
        runner_(progId, model_);
    } catch (const std::exception& e) {
        ok = false;
        std::cerr << "varko: надстройка " << progId << ": " << e.what() << "\n";
        QMessageBox::critical(this, "Надстройка " + q(progId), QString::fromUtf8(e.what()));
    }
    // Done after a failure too, because the add-in may have changed the model or the selection
    // before it threw.
    view_->update();
    showDetails();
    return ok;
}

} // namespace korvel
