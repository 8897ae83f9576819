#include <QApplication>
#include <QPixmap>
#include <QSplashScreen>

#include "MainWindow.h"
#include "app_resources.h"
#include "viewer_pointcloud.h"

int main(int argc, char* argv[]) {
    // The 3-D view needs its OpenGL format set before the application exists.
    viewer_pointcloud::prepare_surface_format();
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
