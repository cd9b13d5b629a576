// Shows a tool window with a sample report for looking at it (screenshots
// under Xvfb): a parcel with an arc, walked into Memo1.
//   window_preview [--quit-after MILLISECONDS]

#include "HostModel.h"
#include "UMain.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    using namespace korvel;
    QApplication app(argc, argv);
    int quitAfter = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--quit-after") == 0)
            quitAfter = std::stoi(argv[i + 1]);

    HostModel host;
    host.addLayer("000100095C18", "Участки");
    host.addStyle("000100095C1A", "Граница участка");
    ObjectData parcel;
    parcel.layerId = "000100095C18";
    ShapeData shape;
    shape.styleId = "000100095C1A";
    PartData part;
    part.closed = true;
    part.vertices = {{6543210.5, 4321000.25, 0}, {6543250.5, 4321000.25, 0.4142135623731},
                     {6543250.5, 4321030.75, 0}, {6543210.5, 4321030.75, 0}};
    shape.parts.push_back(part);
    parcel.shapes.push_back(shape);
    host.setSelection({host.add(parcel)});

    int status = 0;
    {
        TForm1 form;
        form.SetApp(host.application());
        form.TakeSelectedObject();
        form.Walk({});
        AppendLine(form.Memo4, "Участок 28");
        AppendLine(form.Memo2, "Закончено");
        form.show();
        if (quitAfter > 0)
            QTimer::singleShot(quitAfter, &app, &QApplication::quit);
        status = QApplication::exec();
    }
    ReleaseModuleState();
    return status;
}
