#include <QApplication>
#include <QPixmap>
#include <QSplashScreen>

#include "MainWindow.h"
#include "app_resources.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    qiv_init_resources();

    auto* splash = new QSplashScreen(QPixmap());
    splash->setPixmap(QPixmap(":/icon/navrix_logo_main.png"));
    splash->show();
    app.processEvents();

    MainWindow w;
    apply_style_sheet(app);
    w.show();
    delete splash;

    return app.exec();
}
