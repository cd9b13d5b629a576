#pragma once

#include "UiService.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

namespace korvel {

// One call that reached the UI service.
struct UiCall {
    enum class Kind { Message, Error, Confirm, OpenFile };
    Kind kind;
    QString text;     // the message; the filter for OpenFile
    QString title;    // Confirm only
    QString fileName; // OpenFile only: where the dialog starts
    bool operator==(const UiCall&) const = default;
};

// A UI service for tests: records every call and answers from scripts.
// Unscripted questions get the answer of a user who just presses Enter or
// Escape: No for confirm, cancel for openFile.
class UiRecorder : public UiService {
public:
    std::vector<UiCall> calls;
    std::deque<bool> confirmAnswers;
    std::deque<std::optional<QString>> openFileAnswers;

    void showMessage(QWidget*, const QString& text) override
    {
        calls.push_back({UiCall::Kind::Message, text, {}, {}});
    }
    void showError(QWidget*, const QString& text) override
    {
        calls.push_back({UiCall::Kind::Error, text, {}, {}});
    }
    bool confirm(QWidget*, const QString& title, const QString& text) override
    {
        calls.push_back({UiCall::Kind::Confirm, text, title, {}});
        if (confirmAnswers.empty())
            return false;
        const bool answer = confirmAnswers.front();
        confirmAnswers.pop_front();
        return answer;
    }
    // A scripted path moves the current directory as the real dialog does.
    std::optional<QString> openFile(QWidget*, const QString& filter, const QString& fileName) override
    {
        calls.push_back({UiCall::Kind::OpenFile, filter, {}, fileName});
        if (openFileAnswers.empty())
            return std::nullopt;
        std::optional<QString> answer = openFileAnswers.front();
        openFileAnswers.pop_front();
        if (answer)
            QDir::setCurrent(QFileInfo(*answer).absolutePath());
        return answer;
    }

    // The texts of the calls of one kind, in order.
    QStringList texts(UiCall::Kind kind) const
    {
        QStringList out;
        for (const UiCall& c : calls)
            if (c.kind == kind)
                out << c.text;
        return out;
    }
};

// Installs a service for a scope and puts the previous one back.
class ScopedUi {
public:
    explicit ScopedUi(UiService& service) : previous_(setUi(&service)) {}
    ~ScopedUi() { setUi(previous_); }
    ScopedUi(const ScopedUi&) = delete;
    ScopedUi& operator=(const ScopedUi&) = delete;

private:
    UiService* previous_;
};

} // namespace korvel
