/*
 * Builds the tool window, routes its clicks to the handlers and keeps the state they share: the
 * working state, the settings reader and the memo lines still waiting to be shown. ShowToolWindow
 * creates the window, whose constructor makes the menu and controls, connects them and runs
 * FormCreate to name the table from the settings. Clicks pass through RunHandler, which holds back
 * memo output, turns exceptions into error boxes and flushes the table. Handlers reach the map
 * through App(), which works only after SetApp, so FormCreate must not call it.
 */
#include "UMain.h"

#include "DataGrid.h"
#include "OleError.h"
#include "UiService.h"

#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>

#include <map>
#include <vector>

namespace korvel {

namespace {

constexpr int kClientWidth = 496;
constexpr int kClientHeight = 352;
// Used both at creation and by dockMemo1. With the client height of 352 it puts the top of Memo1
// at 352 - 146 = 206, just below Memo3, which ends at 176 + 29 = 205.
constexpr int kMemo1Height = 146;

WorkingState gState;
std::unique_ptr<IniFile> gSettings;

QString qt(const std::string& s) { return QString::fromStdString(s); }

// The design font: MS Sans Serif 8 pt is 11 pixels high at 96 dpi. Where it is
// missing, a condensed sans serif keeps the captions inside their controls.
QFont designFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed")});
    font.setStyleHint(QFont::SansSerif);
    // Pixels rather than points, because the controls have fixed pixel sizes and the text must not
    // grow against them at another dpi.
    font.setPixelSize(11);
    return font;
}

// The parent owns the new widget, so the window's raw pointers are never deleted by hand.
template <class W>
W* place(QWidget* parent, const char* name, int left, int top, int width, int height)
{
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
    return w;
}

QPushButton* button(QWidget* parent, const char* name, int l, int t, int w, int h,
                    const char* caption)
{
    auto* b = place<QPushButton>(parent, name, l, t, w, h);
    b->setText(QString::fromUtf8(caption));
    b->setAutoDefault(false);
    return b;
}

QLabel* label(QWidget* parent, const char* name, int left, int top, const char* caption)
{
    auto* l = new QLabel(QString::fromUtf8(caption), parent);
    l->setObjectName(QString::fromLatin1(name));
    l->move(left, top);
    // Measures the caption in the font inherited from the parent, so the parent's font has to be
    // set before its labels are made.
    l->adjustSize();
    return l;
}

QLineEdit* edit(QWidget* parent, const char* name, int l, int t, int w, int h, const char* text)
{
    auto* e = place<QLineEdit>(parent, name, l, t, w, h);
    e->setText(QString::fromUtf8(text));
    return e;
}

QPlainTextEdit* memo(QWidget* parent, const char* name, int l, int t, int w, int h,
                     bool verticalScrollBar)
{
    auto* m = place<QPlainTextEdit>(parent, name, l, t, w, h);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Lets Tab leave the memo, which the tab order set in buildControls depends on.
    m->setTabChangesFocus(true);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m->setVerticalScrollBarPolicy(verticalScrollBar ? Qt::ScrollBarAlwaysOn
                                                    : Qt::ScrollBarAlwaysOff);
    return m;
}

QAction* item(QMenu* menu, const char* name, const char* caption)
{
    auto* a = menu->addAction(QString::fromUtf8(caption));
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

// A memo's text is a list of lines, each ended by a line break, so the last
// block of a memo that has been written to is the empty one after the break.
bool endsWithBreak(const QTextDocument* doc)
{
    // Also true for a document never written to, which has one empty block. That makes
    // documentLines return 0 for it.
    return doc->lastBlock().text().isEmpty();
}

} // namespace

// ---------------------------------------------------------------- module state

WorkingState& State() { return gState; }

// The reference lasts only until FormCreate or ReleaseModuleState replaces or drops the reader, so
// callers should not keep it.
IniFile& Settings()
{
    if (!gSettings)
        gSettings = std::make_unique<IniFile>("DB.ini");
    return *gSettings;
}

std::string ReadSetting(const std::string& section, const std::string& key)
{
    return Settings().ReadString(section, key, " ");
}

void ReleaseModuleState()
{
    gState = WorkingState{};
    gSettings.reset();
}

// ---------------------------------------------------------------- memo lines

namespace {

// While a command runs, the lines for its output memos wait here and go in
// with one insertion at its end: a visible memo lays out its view afresh at
// every insertion, which would cost more than the host calls of a vertex.
std::map<const QPlainTextEdit*, QStringList> gPending;

// "a" and "b", each with its break, make three blocks and count as 2 lines. If text typed after
// them has no break, the last block is not empty and counts as well.
int documentLines(const QPlainTextEdit* memo)
{
    const QTextDocument* doc = memo->document();
    return doc->blockCount() - (endsWithBreak(doc) ? 1 : 0);
}

// Keeps the rule that each line ends in a break. If the memo holds "abc" without one, adding "d"
// and "e" inserts a break first, so "d" does not join "abc". A separate cursor is used, so the
// memo's own caret does not choose the place.
void insertLines(QPlainTextEdit* memo, const QStringList& lines)
{
    QTextDocument* doc = memo->document();
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    QString text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    if (!endsWithBreak(doc))
        text.prepend(QLatin1Char('\n'));
    end.insertText(text);
}

// Holds back the lines of `memos` until it goes out of scope.
class DeferredLines {
public:
    // Takes charge only of memos that are not held back yet. If one command runs inside another,
    // the inner object owns nothing and the lines wait in order for the outer one.
    explicit DeferredLines(std::initializer_list<QPlainTextEdit*> memos)
    {
        for (QPlainTextEdit* memo : memos)
            if (gPending.try_emplace(memo).second)
                owned_.push_back(memo);
    }
    // Runs during exception unwinding too, so the lines a failed command had already written are
    // in the memo before RunHandler shows the error.
    ~DeferredLines()
    {
        for (QPlainTextEdit* memo : owned_) {
            auto it = gPending.find(memo);
            const QStringList lines = std::move(it->second);
            // The entry goes before the insertion, so the lines are not counted both as waiting
            // and as part of the document, and a later AppendLine writes directly again.
            gPending.erase(it);
            if (!lines.isEmpty()) {
                insertLines(memo, lines);
                memo->moveCursor(QTextCursor::End); // show the end, where the caret now is
            }
        }
    }
    DeferredLines(const DeferredLines&) = delete;
    DeferredLines& operator=(const DeferredLines&) = delete;

private:
    std::vector<QPlainTextEdit*> owned_;
};

} // namespace

// An entry in gPending, even an empty one, means that the memo is held back. Without an entry the
// line goes straight into the document.
void AppendLine(QPlainTextEdit* memo, const std::string& line)
{
    if (auto it = gPending.find(memo); it != gPending.end())
        it->second.append(qt(line));
    else
        insertLines(memo, {qt(line)});
}

int MemoLineCount(const QPlainTextEdit* memo)
{
    const auto it = gPending.find(memo);
    return documentLines(memo) + (it == gPending.end() ? 0 : int(it->second.size()));
}

std::string MemoLine(const QPlainTextEdit* memo, int index)
{
    if (index < 0 || index >= MemoLineCount(memo))
        return {};
    const int inDocument = documentLines(memo);
    if (index < inDocument)
        return memo->document()->findBlockByNumber(index).text().toStdString();
    // The range check above ensures that the entry exists here: an index past the document's lines
    // is valid only if lines are waiting.
    return gPending.at(memo).at(index - inDocument).toStdString();
}

// ---------------------------------------------------------------- the window

TForm1::TForm1(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8("Замена 06.08.07"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    buildMenu();
    buildControls();
    connectHandlers();
    // The menu bar takes its height from the window, so it is added to leave the client area its
    // 352 pixels. This needs buildMenu to have run.
    resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    move(431, 195);
    // Comes last because FormCreate fills labels and RunHandler uses the memos. An error here is
    // shown, and the window is still created.
    RunHandler(&TForm1::FormCreate);
}

TForm1::~TForm1() = default;

void TForm1::buildMenu()
{
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

    BD1 = MainMenu1->addMenu(QStringLiteral("BD"));
    BD1->setObjectName(QStringLiteral("BD1"));
    Open1 = item(BD1, "Open1", "Open");
    Close1 = item(BD1, "Close1", "Close");

    N1 = MainMenu1->addMenu(QString::fromUtf8("Еще БД"));
    N1->setObjectName(QStringLiteral("N1"));
    N2 = item(N1, "N2", "Открыть");
    N3 = item(N1, "N3", "Выполнить");

    N4 = MainMenu1->addMenu(QString::fromUtf8("Установки печати"));
    N4->setObjectName(QStringLiteral("N4"));
    N5 = item(N4, "N5", "Обременение");
    N6 = item(N4, "N6", "Недвижимость");
    N7 = item(N4, "N7", "Посторонние");
    SetChecked(N5, true);
}

void TForm1::buildControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFont(designFont());
    client->setMinimumSize(0, 0);
    setCentralWidget(client);

    // Creation order is the stacking order: Memo4 and DBGrid1 lie in front of Memo2.
    Button1 = button(client, "Button1", 0, 0, 33, 25, "Топо");
    Button2 = button(client, "Button2", 32, 0, 57, 25, "Замена");
    Button3 = button(client, "Button3", 88, 0, 73, 25, "Координаты");
    Button4 = button(client, "Button4", 432, 0, 57, 25, "Площадь");
    Label2 = label(client, "Label2", 172, 8, "LayerID");
    Edit1 = edit(client, "Edit1", 212, 4, 85, 21, "000100095C18");
    Label1 = label(client, "Label1", 300, 8, "StyleID");
    Edit2 = edit(client, "Edit2", 340, 4, 85, 21, "000100095C1A");
    Label3 = label(client, "Label3", 292, 36, "Подпись");
    Edit3 = edit(client, "Edit3", 340, 28, 89, 21, "000100095C48");
    SpeedButton1 = place<QToolButton>(client, "SpeedButton1", 440, 24, 23, 22);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    Label4 = label(client, "Label4", 8, 28, "Label4");
    Label5 = label(client, "Label5", 8, 44, "Label5");
    Memo2 = memo(client, "Memo2", 0, 56, 493, 121, true);
    Memo4 = memo(client, "Memo4", 240, 56, 93, 121, false);
    DBGrid1 = place<QTableView>(client, "DBGrid1", 332, 56, 125, 124);
    DBGrid1->horizontalHeader()->setFont(designFont());
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Memo3 = memo(client, "Memo3", 0, 176, 493, 29, false);
    // Memo3 is not among the memos RunHandler holds back, so its text is in place at once and the
    // caret can be moved next.
    AppendLine(Memo3, "select id,nomer,name from printnedvij where number='28'");
    Memo3->moveCursor(QTextCursor::Start); // a new window shows the statement, not the empty line after it
    Memo1 = memo(client, "Memo1", 0, kClientHeight - kMemo1Height, kClientWidth, kMemo1Height,
                 true);
    // Installed once Memo1 exists, since the filter moves it through dockMemo1.
    client->installEventFilter(this);

    DataSource1.DataSet = &Query1;
    AttachGrid(DBGrid1, DataSource1);
    OpenDialog1.Filter = "BD|*.db";

    QWidget* order[] = {Button1, Button2, Memo1,   Edit1, Edit2, Memo2,
                        Button3, Button4, DBGrid1, Memo3, Edit3, Memo4};
    // Each call places one control after its predecessor, so the pairs must be linked from first
    // to last. SpeedButton1 is left out because it takes no focus.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Every handler runs through RunHandler, so an error ends only its command.
void TForm1::connectHandlers()
{
    const std::pair<QPushButton*, void (TForm1::*)()> buttons[] = {
        {Button1, &TForm1::Button1Click},
        {Button2, &TForm1::Button2Click},
        {Button3, &TForm1::Button3Click},
        {Button4, &TForm1::Button4Click},
    };
    for (auto [b, handler] : buttons)
        connect(b, &QAbstractButton::clicked, this, [this, handler = handler] { RunHandler(handler); });
    connect(SpeedButton1, &QAbstractButton::clicked, this,
            [this] { RunHandler(&TForm1::SpeedButton1Click); });

    const std::pair<QAction*, void (TForm1::*)()> items[] = {
        {Open1, &TForm1::Open1Click}, {Close1, &TForm1::Close1Click},
        {N2, &TForm1::N2Click},       {N3, &TForm1::N3Click},
        {N5, &TForm1::N5Click},       {N6, &TForm1::N6Click},
        {N7, &TForm1::N7Click},
    };
    for (auto [a, handler] : items) {
        connect(a, &QAction::triggered, this, [this, a = a, handler = handler] {
            // On a click on the checked N5, Qt clears the mark first and this sets it again, so
            // the handler sees the state before the click.
            if (a->isCheckable()) { // undo Qt's own toggle: check marks are the handlers' business
                QSignalBlocker block(a);
                a->setChecked(!a->isChecked());
            }
            RunHandler(handler);
        });
    }
}

// Keeps exceptions out of Qt's event loop. The flush has its own try block after the first, so it
// follows a failed command too, and one click can bring up two error boxes.
void TForm1::RunHandler(void (TForm1::*handler)())
{
    try {
        const DeferredLines output{Memo1, Memo2, Memo4};
        (this->*handler)();
    } catch (const std::exception& e) {
        ui().showError(this, QString::fromUtf8(e.what()));
    } catch (...) {
        ui().showError(this, QString::fromUtf8("Неизвестная ошибка"));
    }
    // Rows a command posted reach the table's files, indexes regenerated, once
    // it is over, also when it ended early.
    try {
        Table1.Flush();
    } catch (const std::exception& e) {
        ui().showError(this, QString::fromUtf8(e.what()));
    }
}

void TForm1::SetChecked(QAction* item, bool checked)
{
    QSignalBlocker block(item);
    // An unchecked item is made uncheckable as well, so Qt does not toggle it on a click.
    // Checkable is set first because a mark takes effect only on a checkable action.
    item->setCheckable(checked);
    item->setChecked(checked);
}

bool TForm1::IsChecked(const QAction* item) { return item->isChecked(); }

void TForm1::dockMemo1()
{
    const QWidget* client = centralWidget();
    // A client area of 500 by 400 puts Memo1 at y = 400 - 146 = 254, 500 wide.
    Memo1->setGeometry(0, client->height() - kMemo1Height, client->width(), kMemo1Height);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == centralWidget() && event->type() == QEvent::Resize)
        dockMemo1();
    // The event is passed on, so the client area still handles its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // ShowToolWindow's loop ends on this signal, so a refused close must not send it.
    if (event->isAccepted())
        emit closed();
}

void TForm1::SetApp(const ComPtr<IVarkoApplication>& app) { FApp = app; }

IVarkoApplication& TForm1::App() const
{
    if (!FApp)
        throw OleError("Окно не связано с приложением ГИС (нет ссылки на хост): "
                       "команда не может обратиться к карте.",
                       E_UNEXPECTED);
    return *FApp;
}

void TForm1::FormCreate()
{
    gSettings = std::make_unique<IniFile>("DB.ini");
    Table1.SetDatabaseName(ReadSetting("DB", "PathName"));
    Table1.SetTableName(ReadSetting("DB", "TableName"));
    Label4->setText(qt(ReadSetting("DB", "PathName")));
    // No layout manages these labels, so each keeps its old size, measured for the design caption,
    // until it is adjusted to the new text.
    Label4->adjustSize();
    Label5->setText(qt(ReadSetting("DB", "TableName")));
    Label5->adjustSize();
}

// Brings back the point layer and style after Button4Click has put the "Участок" ones into the
// same fields.
void TForm1::SpeedButton1Click()
{
    Edit1->setText(qt(ReadSetting("PointName", "Layer")));
    Edit2->setText(qt(ReadSetting("PointName", "Style")));
}

void ShowToolWindow(const ComPtr<IVarkoApplication>& app)
{
    auto form = std::make_unique<TForm1>();
    form->SetApp(app);
    form->setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    // Connected before the window is shown, so no close can be missed and leave the loop running.
    QObject::connect(form.get(), &TForm1::closed, &loop, &QEventLoop::quit);
    form->show();
    // The form is destroyed on return, but host references in the working state stay until they
    // are overwritten or ReleaseModuleState runs.
    loop.exec(QEventLoop::DialogExec);
}

} // namespace korvel
