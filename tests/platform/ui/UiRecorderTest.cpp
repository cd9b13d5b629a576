#include "UiRecorder.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(UiRecorder, RecordsEveryCallInOrderAndAnswersFromItsScripts)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // openFile changes the directory of the whole process, so it has to be put back by hand.
    const QString oldCwd = QDir::currentPath();
    const QString table = folder.filePath(QStringLiteral("coords.db"));

    UiRecorder recorder;
    recorder.confirmAnswers = {true};
    // The first dialog picks the table; the nullopt is a scripted cancel, distinct from having no
    // answer left.
    recorder.openFileAnswers = {table, std::nullopt};
    {
        const ScopedUi scope(recorder);
        ui().showMessage(nullptr, QStringLiteral("Закончено"));
        EXPECT_TRUE(ui().confirm(nullptr, QStringLiteral("Замена"), QStringLiteral("Да?")));
        EXPECT_FALSE(ui().confirm(nullptr, QStringLiteral("Замена"), QStringLiteral("Ещё?")))
            << "an unscripted question gets the default button, No";
        EXPECT_EQ(ui().openFile(nullptr, QStringLiteral("BD|*.db"), QStringLiteral("a.db")), table);
        EXPECT_EQ(QDir::currentPath(), folder.path()) << "a chosen file moves the current directory";
        // Moves away from the chosen folder, so that the next check can tell whether a cancel
        // changes the directory.
        QDir::setCurrent(oldCwd);
        EXPECT_EQ(ui().openFile(nullptr, QStringLiteral("BD|*.db"), table), std::nullopt);
        EXPECT_EQ(QDir::currentPath(), oldCwd) << "a cancelled dialog leaves it";
        EXPECT_EQ(ui().openFile(nullptr, QStringLiteral("BD|*.db"), table), std::nullopt)
            << "an unscripted dialog is cancelled";
        ui().showError(nullptr, QStringLiteral("Ошибка"));
    }
    QDir::setCurrent(oldCwd);

    using K = UiCall::Kind;
    // The text comes before the title here, the reverse of the arguments of confirm. Scripted and
    // unscripted cancels leave identical entries.
    const std::vector<UiCall> expected = {
        {K::Message, QStringLiteral("Закончено"), {}, {}},
        {K::Confirm, QStringLiteral("Да?"), QStringLiteral("Замена"), {}},
        {K::Confirm, QStringLiteral("Ещё?"), QStringLiteral("Замена"), {}},
        {K::OpenFile, QStringLiteral("BD|*.db"), {}, QStringLiteral("a.db")},
        {K::OpenFile, QStringLiteral("BD|*.db"), {}, table},
        {K::OpenFile, QStringLiteral("BD|*.db"), {}, table},
        {K::Error, QStringLiteral("Ошибка"), {}, {}},
    };
    EXPECT_EQ(recorder.calls, expected);
    EXPECT_EQ(recorder.texts(K::Confirm), (QStringList{QStringLiteral("Да?"), QStringLiteral("Ещё?")}));
    EXPECT_TRUE(recorder.confirmAnswers.empty());
    EXPECT_TRUE(recorder.openFileAnswers.empty());
}

TEST(ScopedUi, NestedScopesRestoreTheirPredecessors)
{
    UiService* const real = &ui();
    UiRecorder outer, inner;
    {
        const ScopedUi a(outer);
        EXPECT_EQ(&ui(), &outer);
        {
            const ScopedUi b(inner);
            EXPECT_EQ(&ui(), &inner);
        }
        EXPECT_EQ(&ui(), &outer);
    }
    EXPECT_EQ(&ui(), real);
    // A null return means that no replacement was installed, so both scopes have fully undone
    // theirs.
    EXPECT_EQ(setUi(nullptr), nullptr) << "the real service was in use";
    EXPECT_EQ(&ui(), real);
}

} // namespace
} // namespace korvel
