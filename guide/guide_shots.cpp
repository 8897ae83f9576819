// qiv-guide-shots: takes the screenshots of the user guides from the real
// program. It builds the main window exactly as the program does, drives it
// the way a user would (by the widgets' object names), and saves PNG pictures
// of the main window and of each dialog into the given folder.
//
//   qiv-guide-shots OUT_DIR EMULATOR_PORT [SAMPLE_RECORDING]
//
// A snapshot of the paused recording is saved under $HOME/scans.
//
// Needs a display (run it under xvfb-run: the 3-D view is grabbed from the
// screen) and the device emulator listening on 127.0.0.1:EMULATOR_PORT.
// scripts/make-guide-shots.sh sets all of this up. Message boxes are not shown
// but written to standard error, so nothing waits for a click.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QScreen>
#include <QTabWidget>
#include <QThread>
#include <QWindow>

#include <cstdio>

#include "MainWindow.h"
#include "app_resources.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "menu_export.h"
#include "menu_grid.h"
#include "menu_help.h"
#include "menu_image.h"
#include "menu_ip_finder.h"
#include "menu_pointcloud.h"
#include "tool_playbar.h"
#include "tool_user.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

namespace {

QString g_out;
int g_failures = 0;

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

template <typename T>
T* child(QObject* parent, const char* name) {
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    if (!w) {
        std::fprintf(stderr, "guide-shots: no widget %s\n", name);
        ++g_failures;
    }
    return w;
}

void click(QObject* parent, const char* name) {
    if (auto* b = child<QAbstractButton>(parent, name))
        b->click();
    pump(150);
}

void set_text(QObject* parent, const char* name, const QString& text) {
    if (auto* e = child<QLineEdit>(parent, name))
        e->setText(text);
}

void save(const QImage& img, const char* name) {
    const QString path = QDir(g_out).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    if (img.isNull() || !img.save(path)) {
        std::fprintf(stderr, "guide-shots: could not save %s\n", qPrintable(path));
        ++g_failures;
        return;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), img.width(), img.height());
}

// A plain widget (no OpenGL inside): its own rendering.
void shot_widget(QWidget* w, const char* name) {
    if (!w)
        return;
    w->raise();
    pump(300);
    save(w->grab().toImage(), name);
}

// A window with the 3-D view: taken from the screen, where the OpenGL
// content is (Xvfb has no window manager, so there is no frame around it).
void shot_screen(QWidget* w, const char* name) {
    w->raise();
    w->activateWindow();
    pump(500);
    const QRect r = w->frameGeometry();
    save(QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage(), name);
}

// Turns the 3-D view the way a user would with the mouse: zoom out with the
// wheel, then drag upwards to look at the scene from above and behind.
void turn_view(MainWindow& w) {
    auto* vtk = w.pointcloud_view()->findChild<QWidget*>(QStringLiteral("qvtkWidget"));
    if (!vtk) {
        std::fprintf(stderr, "guide-shots: no qvtkWidget\n");
        ++g_failures;
        return;
    }
    const QPoint c = vtk->rect().center();
    for (int i = 0; i < 14; ++i) {
        QWheelEvent wheel(c, vtk->mapToGlobal(c), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(vtk, &wheel);
        pump(60);
    }
    QMouseEvent press(QEvent::MouseButtonPress, c, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vtk, &press);
    QPoint p = c;
    for (int i = 0; i < 4; ++i) {
        p += QPoint(0, 6);
        QMouseEvent move(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vtk, &move);
        pump(40);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(vtk, &release);
    pump(300);
}

void quiet_boxes(MainWindow& w) {
    auto log_box = [](QWidget*, const QString& title, const QString& text) {
        std::fprintf(stderr, "guide-shots: box \"%s\": %s\n", qPrintable(title), qPrintable(text));
    };
    w.show_warning = log_box;
    w.show_information = log_box;
    w.open_document = [](const QString&) { return true; };
    w.user_panel()->device_user_dialog->show_warning = log_box;
    auto log_box2 = [](const QString& title, const QString& text) {
        std::fprintf(stderr, "guide-shots: box \"%s\": %s\n", qPrintable(title), qPrintable(text));
    };
    w.image_view()->show_warning = log_box2;
    w.pointcloud_view()->show_warning = log_box2;
}

}  // namespace

int main(int argc, char** argv) {
    viewer_pointcloud::prepare_surface_format();  // as the program's main() does
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: qiv-guide-shots OUT_DIR EMULATOR_PORT [SAMPLE_RECORDING]\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    const QString port = QString::fromLatin1(argv[2]);
    const QString sample = argc > 3 ? QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath() : QString();
    QDir().mkpath(g_out);

    qiv_init_resources();
    MainWindow w;
    apply_style_sheet(app);
    quiet_boxes(w);
    w.resize(1280, 860);
    w.move(0, 0);
    w.show();
    pump(1500);
    tool_user* panel = w.user_panel();

    // 1. Find the emulator, pick it, connect.
    panel->on_btn_connect_clicked();
    pump(2500);
    menu_ip_finder* finder = panel->ip_finder_dialog;
    if (finder->isVisible()) {
        finder->move(60, 60);
        shot_widget(finder, "finder");
        click(finder, "btn_ok");
    } else {
        std::fprintf(stderr, "guide-shots: discovery found nothing; the finder picture is not taken\n");
        ++g_failures;
        panel->get_tool_ip_finder_fail(true);
    }
    menu_connection* conn = panel->connection_dialog;
    set_text(conn, "le_device_ip", QStringLiteral("127.0.0.1"));
    set_text(conn, "le_device_port", port);
    pump(300);
    shot_widget(conn, "connection");
    click(conn, "btn_connect");
    pump(3000);

    // 2. Device settings while connected: both tabs.
    menu_device_user* dev = panel->device_user_dialog;
    panel->on_btn_device_user_clicked();
    pump(500);
    auto* tabs = dev->findChild<QTabWidget*>();
    if (tabs)
        tabs->setCurrentIndex(0);
    shot_widget(dev, "device_functions");
    if (tabs)
        tabs->setCurrentIndex(1);
    set_text(dev, "le_fw_file", QDir::home().filePath(QStringLiteral("firmware/BOOT_20230901162945_rev2.bin")));
    shot_widget(dev, "device_update");
    dev->close();

    // 3. Grid on, intensity colours, a view from above and behind.
    menu_grid* grid = panel->grid_dialog;
    panel->on_btn_grid_clicked();
    if (auto* on = child<QCheckBox>(grid, "cb_grid_enable"))
        on->setChecked(true);
    click(grid, "btn_apply");
    shot_widget(grid, "grid_settings");
    grid->close();

    if (!sample.isEmpty()) {
        // The main window playing the sample recording.
        panel->ask_open_path = [sample](const QString&, const QString&, const QString&) { return sample; };
        panel->on_btn_load_clicked();  // closes the live connection first
        pump(800);
        click(w.playbar_panel(), "btn_play");
        pump(2500);
        click(w.playbar_panel(), "btn_pause");
        pump(800);
        // A snapshot into the home folder: the log confirms where it went.
        const QString scans = QDir::home().filePath(QStringLiteral("scans"));
        QDir().mkpath(scans);
        w.playbar_panel()->ask_save_path = [scans](const QString&, const QString&, const QString&) {
            return QDir(scans).filePath(QStringLiteral("desk"));
        };
        click(w.playbar_panel(), "btn_capture");
        pump(500);
    }
    turn_view(w);
    pump(1500);
    shot_screen(&w, "main_window");
    if (!sample.isEmpty()) {
        // A range marked on the bar, then the Export window for it.
        tool_playbar* bar = w.playbar_panel();
        bar->set_current_frame(40);
        click(bar, "btn_mark_in");
        bar->set_current_frame(120);
        click(bar, "btn_mark_out");
        bar->set_current_frame(80);
    }
    shot_widget(w.playbar_panel(), "playbar");
    if (!sample.isEmpty()) {
        w.get_main_export();
        pump(300);
        if (menu_export* ex = w.export_dialog()) {
            set_text(ex, "le_folder", QDir::home().filePath(QStringLiteral("scans/zq_sample_frames")));
            if (auto* format = child<QComboBox>(ex, "cb_format")) format->setCurrentIndex(1);
            pump(200);
            shot_widget(ex, "export");
            ex->close();
        } else {
            std::fprintf(stderr, "guide-shots: no export window\n");
            ++g_failures;
        }
    }

    // 4. The other settings windows and the about box.
    panel->on_btn_pointcloud_clicked();
    shot_widget(panel->pointcloud_dialog, "pointcloud_settings");
    panel->pointcloud_dialog->close();
    panel->on_btn_image_clicked();
    shot_widget(panel->image_dialog, "image_settings");
    panel->image_dialog->close();

    auto* about = w.findChild<menu_help*>();
    if (!about) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* h = qobject_cast<menu_help*>(top))
                about = h;
    }
    if (about) {
        about->show();
        shot_widget(about, "about");
        about->close();
    } else {
        std::fprintf(stderr, "guide-shots: no about box\n");
        ++g_failures;
    }

    w.close();
    pump(300);
    return g_failures == 0 ? 0 : 1;
}
