
#include <QString>

#include <optional>

class QWidget;

namespace korvel {

// The platform's message box, error box, warning box and open dialog, behind
// one service so that tests can replace them with a recorder.
class UiService {
public:
    virtual ~UiService() = default;

    virtual void showMessage(QWidget* parent, const QString& text) = 0;
    virtual void showError(QWidget* parent, const QString& text) = 0;
    // A warning with Yes and No, No the default; true for Yes.
    virtual bool confirm(QWidget* parent, const QString& title, const QString& text) = 0;
    // The chosen file's full path, or nothing when cancelled. A confirmed
    // dialog moves the process's current directory to the file's folder.
    virtual std::optional<QString> openFile(QWidget* parent, const QString& filter,
                                            const QString& fileName) = 0;
};

// The service in use: the real dialogs unless a test has set another.
UiService& ui();
// Replaces the service (nullptr restores the real one); returns the old one,
// nullptr when that was the real one, so that setUi(old) undoes the change.
UiService* setUi(UiService* service);

// An open-dialog filter of pairs "description|masks|description|masks",
// masks separated by ';', in Qt's form "description (masks);;...".
QString QtFileFilter(const QString& filter);

} // namespace korvel
