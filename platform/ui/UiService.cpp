/*
 * Puts the Qt message boxes and the open-file dialog behind one replaceable service pointer.
 * Callers reach it through ui(), which falls back to a single built-in dialog object while no
 * other service is set; setUi() swaps the pointer and hands back the former one for restoring. A
 * service set there is not owned, so it must outlive its use.
 */
#include "UiService.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

namespace korvel {

namespace {

class WidgetUi final : public UiService {
public:
    void showMessage(QWidget* parent, const QString& text) override
    {
        QMessageBox::information(parent, QGuiApplication::applicationDisplayName(), text);
    }

    void showError(QWidget* parent, const QString& text) override
    {
        QMessageBox::critical(parent, QGuiApplication::applicationDisplayName(), text);
    }

    bool confirm(QWidget* parent, const QString& title, const QString& text) override
    {
        return QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No)
               == QMessageBox::Yes;
    }

    std::optional<QString> openFile(QWidget* parent, const QString& filter,
                                    const QString& fileName) override
    {
        const QString chosen =
            QFileDialog::getOpenFileName(parent, QString(), fileName, QtFileFilter(filter));
        // Cancelling yields an empty string, and the return comes before the current directory is
        // touched.
        if (chosen.isEmpty())
            return std::nullopt;
        // Callers open what they chose by a name relative to the current directory.
        QDir::setCurrent(QFileInfo(chosen).absolutePath());
        return chosen;
    }
};

WidgetUi& widgetUi()
{
    static WidgetUi real;
    return real;
}

UiService* current = nullptr;

} // namespace

UiService& ui()
{
    return current ? *current : widgetUi();
}

UiService* setUi(UiService* service)
{
    UiService* old = current;
    // The built-in object is stored as nullptr, so a later setUi() reports it as nullptr however
    // it was set.
    current = service == &widgetUi() ? nullptr : service;
    return old;
}

QString QtFileFilter(const QString& filter)
{
    const QStringList parts = filter.split(u'|');
    QStringList filters;
    // Only complete pairs count: "A|*.a;*.b|B" gives "A (*.a *.b)" and drops the lone B.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList masks = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& mask : masks)
            mask = mask.trimmed();
        filters << QStringLiteral("%1 (%2)").arg(parts[i], masks.join(u' '));
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace korvel
