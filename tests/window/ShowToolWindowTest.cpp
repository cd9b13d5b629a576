// The modal run of a tool window and the error box of its commands.

#include "WindowTestSupport.h"

#include "UiRecorder.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QPointer>
#include <QTimer>

namespace korvel::test {
namespace {

// A host application that only counts its references.
class CountedApp : public Counted<IVarkoApplication> {
public:
    explicit CountedApp(bool* alive) : alive_(alive) { *alive_ = true; }
    ~CountedApp() override { *alive_ = false; }
    ComPtr<IVarkoSelection> Selection() override { throw OleError("not used"); }
    ComPtr<IVarkoDb> ActiveDb() override { throw OleError("not used"); }

private:
    bool* alive_;
};

TForm1* openToolWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm1*>(w); form && form->isVisible())
            return form;
    return nullptr;
}

struct Seen {
    bool found = false;
    bool modal = false;
    bool heldTheHost = false;
    uint32_t refsWhileOpen = 0;
};

TEST(ShowToolWindow, ReturnsOnlyAfterTheWindowClosesAndLetsGoOfTheHost)
{
    WindowsDir windows;
    struct Row {
        const char* name;
        bool withHost;
    };
    for (const Row row : {Row{"with a host", true}, Row{"without a host", false}}) {
        SCOPED_TRACE(row.name);
        bool alive = false;
        auto* raw = new CountedApp(&alive);
        ComPtr<IVarkoApplication> app(raw);
        Seen seen;
        QPointer<TForm1> shown;
        QTimer::singleShot(0, [&] {
            TForm1* form = openToolWindow();
            seen.found = form != nullptr;
            if (!form)
                return;
            shown = form;
            seen.modal = form->isModal();
            seen.heldTheHost = form->Host().get() == raw;
            seen.refsWhileOpen = raw->RefCount();
            form->close();
        });
        ComPtr<IVarkoApplication> given = row.withHost ? app : nullptr;
        const uint32_t before = raw->RefCount();
        ShowToolWindow(given);
        ASSERT_TRUE(seen.found);
        EXPECT_TRUE(seen.modal);
        EXPECT_EQ(seen.heldTheHost, row.withHost);
        EXPECT_EQ(seen.refsWhileOpen, before + (row.withHost ? 1 : 0)); // the window's own
        EXPECT_TRUE(shown.isNull()); // destroyed before ShowToolWindow returned
        EXPECT_EQ(raw->RefCount(), before);
        given = nullptr;
        EXPECT_EQ(raw->RefCount(), 1u);
        app = nullptr;
        EXPECT_FALSE(alive);
    }
}

TEST(ShowToolWindow, EachWindowStartsWithEmptyMemos)
{
    WindowsDir windows;
    std::vector<int> memoLines;
    for (int run = 0; run < 2; ++run) {
        QTimer::singleShot(0, [&] {
            TForm1* form = openToolWindow();
            ASSERT_NE(form, nullptr);
            memoLines.push_back(MemoLineCount(form->Memo1) + MemoLineCount(form->Memo2) +
                                MemoLineCount(form->Memo4));
            AppendLine(form->Memo2, "left behind");
            form->close();
        });
        ShowToolWindow({});
    }
    EXPECT_EQ(memoLines, (std::vector<int>{0, 0}));
}

struct ErrorRow {
    const char* name;
    bool withHost;
    std::optional<InjectedFailure> failure;
    const char* message; // part of the error box's text
};

TEST(ErrorBox, AnErrorEndsTheCommandShowsItsMessageAndLeavesTheWindowOpen)
{
    const ErrorRow rows[] = {
        {"window without a host", false, std::nullopt, "нет ссылки на хост"},
        {"host refuses a call", true,
         InjectedFailure{"IVarkoMapObjects.AddObject", "", 0, "Слой не найден"}, "Слой не найден"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WindowsDir windows;
        HostModel host;
        AddTestLayersAndStyles(host);
        host.setSelection({host.add(Object({ShapeWithoutContour()}))});
        UiRecorder recorder;
        ScopedUi scoped(recorder);
        TForm1 form;
        if (row.withHost)
            form.SetApp(host.application());
        if (row.failure)
            host.injectFailure(*row.failure);
        form.show();
        form.Button4->click();
        ExpectErrorBox(recorder, row.message);
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(MemoLineCount(form.Memo2), 0); // the command ended before "Закончено"
        // The window still takes commands.
        form.SpeedButton1->click();
        EXPECT_EQ(form.Edit1->text(), " ");
        EXPECT_EQ(recorder.calls.size(), 1u);
    }
}

} // namespace
} // namespace korvel::test
