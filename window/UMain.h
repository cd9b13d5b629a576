#pragma once
// The tool window, its host reference, the module's settings reader and working
// state, and the geometry walk that the map commands share.

#include "DataSets.h"
#include "IniFile.h"
#include "Unknown.h"
#include "Variant.h"
#include "Varko_TLB.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QToolButton;

namespace korvel {

// Host references, loop indices and the current vertex that the walk and every
// map command keep between their steps. One per process, shared by all windows.
struct WorkingState {
    WideString objectId;
    ComPtr<IVarkoMapObjects> lookupObjects;
    ComPtr<IVarkoMapObjects> editObjects;
    ComPtr<IVarkoMapObjects> secondObjects;
    ComPtr<IVarkoMapObject> sourceObject;
    ComPtr<IVarkoMapObject> newObject;
    ComPtr<IVarkoMapObject> secondObject;
    ComPtr<IVarkoShape> shape;
    ComPtr<IVarkoShape> secondShape;
    ComPtr<IVarkoContourPart> part;
    ComPtr<IVarkoContour> newContour;
    ComPtr<IVarkoContourPart> newPart;
    ComPtr<IVarkoContour> secondNewContour;
    ComPtr<IVarkoContourPart> secondPart;
    int32_t shapeIndex = 0;
    int32_t partIndex = 0;
    int32_t vertexIndex = 0;
    int32_t rowNumber = 0;
    double x = 0;
    double y = 0;
    double convexity = 0;
    Variant attributeValue;
};

WorkingState& State();

// The settings reader of the last window created ("DB.ini"); one is made on
// first use if no window has been created yet.
IniFile& Settings();
// A key of "DB.ini" with the one-space default every read of the program uses.
std::string ReadSetting(const std::string& section, const std::string& key);

// Lets go of the working state's host references and texts and of the
// settings reader; the program calls it once, at its end.
void ReleaseModuleState();

// The steps a command attaches to the walk; each reads what it needs from
// State(). Empty ones are skipped.
struct WalkActions {
    std::function<void()> shape;   // after a shape is fetched, before its style line
    std::function<void()> part;    // before each contour part is fetched
    std::function<void()> vertex;  // after each vertex line
    std::function<void()> partEnd; // after a part's last vertex, also with none
};

// Memo lines: a wrapped line counts once; a line past the end reads as "".
void AppendLine(QPlainTextEdit* memo, const std::string& line);
std::string MemoLine(const QPlainTextEdit* memo, int index);
int MemoLineCount(const QPlainTextEdit* memo);

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QLineEdit* Edit3;
    QToolButton* SpeedButton1;
    QPlainTextEdit* Memo1;
    QPlainTextEdit* Memo2;
    QPlainTextEdit* Memo3;
    QPlainTextEdit* Memo4;
    QTableView* DBGrid1;

    QMenuBar* MainMenu1;
    QMenu* BD1;
    QAction* Open1;
    QAction* Close1;
    QMenu* N1;
    QAction* N2;
    QAction* N3;
    QMenu* N4;
    QAction* N5;
    QAction* N6;
    QAction* N7;

    TTable Table1;
    TQuery Query1;
    TDataSource DataSource1;
    TOpenDialog OpenDialog1;

    // Handlers. The map tools live in tools/, the data commands in data/.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Open1Click();
    void Close1Click();
    void Button4Click();
    void N2Click();
    void N3Click();
    void N5Click();
    void N6Click();
    void N7Click();
    void FormCreate();
    void SpeedButton1Click();

    void SetApp(const ComPtr<IVarkoApplication>& app);
    const ComPtr<IVarkoApplication>& Host() const { return FApp; }
    // The host for a command; throws OleError when the window has none.
    IVarkoApplication& App() const;

    // Runs one command: an error that escapes it ends it and goes to the error box.
    void RunHandler(void (TForm1::*handler)());

    // Takes the first selected object into State(): objectId, lookupObjects, sourceObject.
    void TakeSelectedObject();
    // Walks State().sourceObject, writing the geometry report into Memo1.
    void Walk(const WalkActions& actions);

    // A menu item's check mark. Items show a mark only while checked, and a
    // click never changes it by itself: the handlers decide.
    static void SetChecked(QAction* item, bool checked);
    static bool IsChecked(const QAction* item);

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildMenu();
    void connectHandlers();
    void dockMemo1();

    ComPtr<IVarkoApplication> FApp;
};

// Creates a tool window, hands it `app` (may be empty), shows it modally and
// destroys it when its modal loop ends; returns only then.
void ShowToolWindow(const ComPtr<IVarkoApplication>& app);

} // namespace korvel
