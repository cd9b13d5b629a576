/*
 * Drives the real Qt dialogs behind ui() and checks their look, their results and their effect on
 * the current directory. Each dialog call blocks until the window closes, so a test first hands
 * its checks and its button press to whenModal, then makes the call. The checks run from a timer
 * inside the dialog's own event loop, and the blocked call then returns the result. The filter
 * conversion is tested separately, without a window.
 */
#include "UiService.h"
#include "TestEnv.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace korvel {
namespace {

// Runs `act` on the modal window once the service's dialog is up, and closes
// the window if `act` failed to, so that a failing check cannot hang the test.
void whenModal(std::function<void(QWidget*)> act)
{
    // The timer outlives this function because it must fire later, while the dialog is blocking
    // the caller; it deletes itself once a modal window has been found.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            // Deletion is deferred because this lambda belongs to the timer's connection and is
            // still running.
            timer->deleteLater();
            act(modal);
            // A failed ASSERT in act returns only from act, leaving the dialog open and the caller
            // blocked without this close.
            if (modal->isVisible())
                modal->close();
        }
    });
    timer->start(10);
}

TEST(QtFileFilter, PairsBecomeQtFilters)
{
    struct Row {
        const char* name;
        const char* filter;
        const char* expected;
    };
    // Each description and mask pair becomes "description (masks)", semicolons between masks turn
    // into spaces, and pairs are joined by ";;". A trailing description without masks, such as
    // Extra, is dropped.
    const Row rows[] = {
        {"one pair", "BD|*.db", "BD (*.db)"},
        {"two pairs", "BD|*.db|All|*.*", "BD (*.db);;All (*.*)"},
        {"several masks", "Tables|*.db;*.DB", "Tables (*.db *.DB)"},
        {"Cyrillic description", "Таблицы|*.db", "Таблицы (*.db)"},
        {"empty", "", ""},
        {"description without masks ignored", "BD|*.db|Extra", "BD (*.db)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(QtFileFilter(QString::fromUtf8(r.filter)).toStdString(), r.expected);
    }
}

TEST(WidgetUi, MessageBoxesShowTheirTextWithTheRightIcon)
{
    struct Row {
        const char* name;
        std::function<void(const QString&)> show;
        QMessageBox::Icon icon;
    };
    const Row rows[] = {
        {"message", [](const QString& t) { ui().showMessage(nullptr, t); }, QMessageBox::Information},
        {"error", [](const QString& t) { ui().showError(nullptr, t); }, QMessageBox::Critical},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString text = QStringLiteral("Таблица не найдена: %1").arg(r.name);
        // Set from inside the dialog. It stays false if the window was not a message box, and
        // since show blocks, it is final once show returns.
        bool seen = false;
        whenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            // Set only after the type check.
            seen = true;
            EXPECT_EQ(box->text(), text);
            EXPECT_EQ(box->icon(), r.icon);
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Korvel"));
            box->button(QMessageBox::Ok)->click();
        });
        r.show(text);
        EXPECT_TRUE(seen);
    }
}

TEST(WidgetUi, ConfirmIsAWarningWithNoAsDefault)
{
    struct Row {
        const char* name;
        QMessageBox::StandardButton pressed;
        bool expected;
    };
    const Row rows[] = {
        {"Yes", QMessageBox::Yes, true},
        {"No", QMessageBox::No, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        whenModal([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Замена"));
            EXPECT_EQ(box->text(), QStringLiteral("Продолжить?"));
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            // The two accessors return different pointer types, so the default button is cast to
            // the common base class for the comparison.
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
            // The click closes the box and lets the blocked confirm call return the answer for
            // this row.
            box->button(r.pressed)->click();
        });
        EXPECT_EQ(ui().confirm(nullptr, QStringLiteral("Замена"), QStringLiteral("Продолжить?")),
                  r.expected);
    }
}

class OpenDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        // The table lies one level below the starting directory, so a move to its folder is
        // visible in currentPath.
        ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("tables")));
        table_ = folder_.filePath(QStringLiteral("tables/coords.db"));
        QFile file(table_);
        // An empty file will do, as the tests use only its path.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QDir::setCurrent(folder_.path());
    }

    QTemporaryDir folder_;
    QString table_;
    test::CurrentDir cwd_; // back where it was before the folder goes
};

TEST_F(OpenDialog, ConfirmedChoiceMovesTheCurrentDirectory)
{
    whenModal([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("BD (*.db)")});
        // The dialog opens in the folder of the file passed in, not in the current directory,
        // which is still the parent folder.
        EXPECT_EQ(dialog->directory().absolutePath(), QFileInfo(table_).absolutePath());
        dialog->selectFile(table_);
        // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides it
    });
    const std::optional<QString> chosen = ui().openFile(nullptr, QStringLiteral("BD|*.db"), table_);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, table_);
    EXPECT_EQ(QDir::currentPath(), QFileInfo(table_).absolutePath());
}

TEST_F(OpenDialog, CancelLeavesTheCurrentDirectory)
{
    // The dialog has been showing the tables folder when it is rejected, yet the process must stay
    // in the parent folder.
    whenModal([](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        dialog->reject();
    });
    EXPECT_EQ(ui().openFile(nullptr, QStringLiteral("BD|*.db"), table_), std::nullopt);
    EXPECT_EQ(QDir::currentPath(), folder_.path());
}

} // namespace
} // namespace korvel
