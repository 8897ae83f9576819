// The application shell: window, docks, menus, log panel, recent files,
// style sheet, full screen and the user-guide actions.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QDesktopServices>
#include <QApplication>
#include <QDockWidget>
#include <QMenu>
#include <QLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <cstdio>
#include <unistd.h>

#include "LidarZQ.h"
#include "MainWindow.h"
#include "app_resources.h"
#include "qiv_test_support.h"
#include "tool_log.h"
#include "tool_user.h"
#include "menu_ip_finder.h"
#include "user_guide.h"
#include "window_fit.h"
#include "settings_store.h"
#include "menu_connection.h"
#include "menu_grid.h"
#include "menu_image.h"
#include "menu_pointcloud.h"
#include "viewer_pointcloud.h"

// Each test builds its own MainWindow or panel and finds widgets and actions by objectName, so
// renaming an object in the interface breaks the matching check here.
class TestShell : public QObject {
    Q_OBJECT

    QList<QUrl> opened_urls;

public slots:
    // Stands in for the desktop's opener of file addresses.
    void take_url(const QUrl& url) { opened_urls << url; }

private:
    // Flattens one menu level into names: "-" for a separator, a submenu's objectName for a
    // submenu, otherwise the action's objectName. Comparing these lists checks both the order and
    // the nesting of the menus.
    static QStringList action_names(QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) out << "-";
            else if (a->menu()) out << a->menu()->objectName();
            else out << a->objectName();
        }
        return out;
    }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }
    // QtTest calls init before each test function, so fresh_settings runs ahead of every test,
    // including the ones that write settings and read them back through a second window.
    void init() { qiv_test::fresh_settings(); }

    void window_docks_and_titles() {
        MainWindow w;
        QCOMPARE(w.windowTitle(), QString("QIV Studio"));
        QCOMPARE(w.pos(), QPoint(100, 100));
        // Compared for equality, so ForceTabbedDocks is the only dock option set; AnimatedDocks
        // and AllowTabbedDocks, which Qt turns on by default, are off.
        QCOMPARE(w.dockOptions(), QMainWindow::ForceTabbedDocks);
        QVERIFY(!w.windowIcon().isNull());

        struct DockRow { const char* name; const char* title; Qt::DockWidgetArea area; };
        const DockRow rows[] = {
            {"user_Dock", "User Tool", Qt::LeftDockWidgetArea},
            {"playbar_Dock", "Playbar Tool", Qt::BottomDockWidgetArea},
            {"log_Dock", "Log Tool", Qt::BottomDockWidgetArea},
            {"image_Dock", "Image Viewer", Qt::TopDockWidgetArea},
        };
        for (const auto& r : rows) {
            auto* dock = w.findChild<QDockWidget*>(r.name);
            QVERIFY2(dock, r.name);
            QCOMPARE(dock->windowTitle(), QString(r.title));
            QCOMPARE(w.dockWidgetArea(dock), r.area);
            QVERIFY(!dock->isFloating());
            // A non-null titleBarWidget means each dock replaces Qt's default title bar with its
            // own widget.
            QVERIFY(dock->titleBarWidget() != nullptr);
        }
        auto* log_dock = w.findChild<QDockWidget*>("log_Dock");
        // The log dock may only be docked at the bottom; the other docks are not restricted.
        QCOMPARE(log_dock->allowedAreas(), Qt::BottomDockWidgetArea);
        QVERIFY(qobject_cast<tool_log*>(log_dock->widget()));

        // The point cloud view sits in the centre as a QDockWidget of its own rather than as a
        // plain widget.
        auto* central = qobject_cast<QDockWidget*>(w.centralWidget());
        QVERIFY(central);
        QCOMPARE(central->objectName(), QString("pointcloud_Dock"));
        QCOMPARE(central->windowTitle(), QString("Point Cloud Viewer"));
        // Giving all four corners to the side areas lets the left and right docks run the full
        // height, while the top and bottom docks fit between them.
        QCOMPARE(w.corner(Qt::TopLeftCorner), Qt::LeftDockWidgetArea);
        QCOMPARE(w.corner(Qt::BottomLeftCorner), Qt::LeftDockWidgetArea);
        QCOMPARE(w.corner(Qt::TopRightCorner), Qt::RightDockWidgetArea);
        QCOMPARE(w.corner(Qt::BottomRightCorner), Qt::RightDockWidgetArea);
    }

    void menus_and_actions() {
        MainWindow w;
        QStringList bar;
        for (QAction* a : w.menuBar()->actions()) bar << a->text();
        QCOMPARE(bar, (QStringList{"Connection", "Settings", "View", "Hide", "Help"}));

        auto menu = [&](const char* name) { return w.findChild<QMenu*>(name); };
        QCOMPARE(action_names(menu("menu_Connection")), (QStringList{"act_connect", "menu_File", "act_exit"}));
        // A fresh window has no recent files, so the File menu ends at the separator;
        // add_recent_file puts the Recent Files submenu after it.
        QCOMPARE(action_names(menu("menu_File")), (QStringList{"act_load", "act_export", "-"}));
        QCOMPARE(action_names(menu("menu_Settings")),
                 (QStringList{"act_device_user", "act_pointcloud", "act_image", "act_grid"}));
        QCOMPARE(action_names(menu("menu_View")),
                 (QStringList{"act_xy_axis", "act_yz_axis", "act_zx_axis", "act_fit_view"}));
        QCOMPARE(action_names(menu("menu_Hide")),
                 (QStringList{"act_user_tool", "act_playbar_tool", "act_log_tool", "act_image_viewer"}));
        QCOMPARE(action_names(menu("menu_Help")),
                 (QStringList{"act_about_qiv_studio", "-", "menu_QIV_Studio_User_Guide"}));
        QCOMPARE(action_names(menu("menu_QIV_Studio_User_Guide")), (QStringList{"act_guide_kor", "act_guide_en"}));

        const QList<QPair<QString, QString>> texts = {
            {"act_connect", "Device"},       {"act_load", "Open"},          {"act_exit", "Exit"},
            {"act_device_user", "Device"},   {"act_pointcloud", "Point Cloud"}, {"act_image", "Image"},
            {"act_grid", "Grid"},            {"act_xy_axis", "XY-axis"},    {"act_yz_axis", "YZ-axis"},
            {"act_zx_axis", "ZX-axis"},      {"act_user_tool", "User Tool"}, {"act_playbar_tool", "Playbar Tool"},
            {"act_log_tool", "Log Tool"},    {"act_image_viewer", "Image Viewer"},
            {"act_about_qiv_studio", "About QIV-Studio"}, {"act_guide_kor", "KOR"}, {"act_guide_en", "EN"},
            {"act_export", "Export Frames..."}};
        // Every action listed here has no shortcut. Only the four Hide actions are checkable, and
        // all four start checked because their docks start visible. act_fit_view is left out
        // because it does have a key.
        for (const auto& t : texts) {
            auto* a = w.findChild<QAction*>(t.first);
            QVERIFY2(a, qPrintable(t.first));
            QCOMPARE(a->text(), t.second);
            QVERIFY(a->shortcut().isEmpty());
            // Three Hide actions end in "_tool"; act_image_viewer does not, so it is named
            // outright.
            const bool hide_action = t.first.endsWith("_tool") || t.first == "act_image_viewer";
            QCOMPARE(a->isCheckable(), hide_action);
            if (hide_action) QVERIFY(a->isChecked());
        }
        QVERIFY(w.findChild<QAction*>("act_load")->isEnabled());
        // Fit has a key, named in its tooltip.
        auto* fit = w.findChild<QAction*>("act_fit_view");
        QCOMPARE(fit->text(), QString("Fit View"));
        QCOMPARE(fit->shortcut(), QKeySequence(Qt::Key_F));
        QVERIFY(fit->toolTip().contains("(F)"));
    }

    void hide_menu_toggles_docks() {
        MainWindow w;
        // The window must be shown first: the docks of a hidden window report isVisible false
        // whatever the actions say.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QList<QPair<QString, QString>> pairs = {{"act_user_tool", "user_Dock"},
                                                      {"act_playbar_tool", "playbar_Dock"},
                                                      {"act_log_tool", "log_Dock"},
                                                      {"act_image_viewer", "image_Dock"}};
        for (const auto& p : pairs) {
            auto* act = w.findChild<QAction*>(p.first);
            auto* dock = w.findChild<QDockWidget*>(p.second);
            QVERIFY(dock->isVisible());
            // trigger flips a checkable action's state, and the dock's visibility follows it both
            // ways.
            act->trigger();  // unchecks
            QVERIFY(!act->isChecked());
            QVERIFY(!dock->isVisible());
            act->trigger();
            QVERIFY(dock->isVisible());
        }
    }

    void first_log_line_is_library_version() {
        MainWindow w;
        const QStringList lines = w.log_panel()->history().split('\n');
        QCOMPARE(lines.size(), 1);
        // The prefix is exactly 11 characters, e.g. "[14:03:12] ": bracket, eight for the time,
        // bracket, blank. That is why every log check in these tests cuts with mid(11).
        QVERIFY(QRegularExpression("^\\[\\d\\d:\\d\\d:\\d\\d\\] $").match(lines[0].left(11)).hasMatch());
        QCOMPARE(lines[0].mid(11), QString::fromStdString(NAVRIX::LidarZQ::api_info()));
        QVERIFY(lines[0].contains(ZQ_LIB_VERSION));
    }

    void log_lines_and_clear() {
        tool_log log;
        // An empty message still adds a line holding only the prefix, so the history ends up with
        // three lines: this one, "two" with a prefix, and "lines" without one.
        log.get_tool_log_message("");
        log.get_tool_log_message("two\nlines");
        const QStringList lines = log.history().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0].size(), 11);  // the prefix alone, with its blank
        QVERIFY(lines[0].endsWith("] "));
        QCOMPARE(lines[1].mid(11), QString("two"));
        QCOMPARE(lines[2], QString("lines"));  // only the first line carries the prefix
        log.findChild<QPushButton*>("btn_clear")->click();
        QCOMPARE(log.history(), QString());
    }

    void log_save_appends() {
        QTemporaryDir dir;
        const QString path = dir.filePath("log.txt");
        tool_log log;
        int asked = 0;
        QString answer = path;
        // Replaces the file dialog: the test sets the answer and counts how often a path was asked
        // for. An empty answer stands for a cancelled dialog.
        log.ask_save_path = [&](QWidget*) { ++asked; return answer; };
        auto* save = log.findChild<QPushButton*>("btn_save_log_file");

        log.get_tool_log_message("alpha");
        log.get_tool_log_message("beta");
        save->click();
        // The second save appends instead of overwriting, so the file holds the two lines twice.
        save->click();
        QCOMPARE(asked, 2);
        QFile f(path);
        QVERIFY(f.open(QFile::ReadOnly | QFile::Text));
        // Exactly four pieces after split means no empty piece follows the last line, so the saved
        // file does not end with a line break.
        const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
        f.close();
        // Second save goes after the first, each line intact.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0].mid(11), QString("alpha"));
        QCOMPARE(lines[1].mid(11), QString("beta"));
        QCOMPARE(lines[2].mid(11), QString("alpha"));
        QCOMPARE(lines[3].mid(11), QString("beta"));

        // Cancel writes nothing; a save right after Clear leaves an existing file as it was.
        const qint64 size = QFileInfo(path).size();
        answer.clear();
        save->click();
        QCOMPARE(QFileInfo(path).size(), size);
        answer = path;
        // After Clear the history is empty; saving it must leave the existing file's size as it
        // was.
        log.findChild<QPushButton*>("btn_clear")->click();
        save->click();
        QCOMPARE(QFileInfo(path).size(), size);
        // ... and creates an empty file for a new name.
        answer = dir.filePath("empty.txt");
        save->click();
        QVERIFY(QFileInfo::exists(answer));
        QCOMPARE(QFileInfo(answer).size(), 0);
        // An unwritable path is skipped silently.
        answer = dir.filePath("no/such/dir/log.txt");
        save->click();
        QVERIFY(!QFileInfo::exists(answer));
    }

    void recent_files_order_and_capacity() {
        MainWindow w;
        // Adding f1 to f6 overflows the five places: the newest comes first and f1, the oldest, is
        // dropped.
        for (int i = 1; i <= 6; ++i) w.add_recent_file(QString("/data/f%1.bin").arg(i));
        QCOMPARE(w.recent_file_list(),
                 (QStringList{"/data/f6.bin", "/data/f5.bin", "/data/f4.bin", "/data/f3.bin", "/data/f2.bin"}));
        // Re-adding an entry moves it to the front without duplicating it; the list stays at five.
        w.add_recent_file("/data/f3.bin");
        QCOMPARE(w.recent_file_list(),
                 (QStringList{"/data/f3.bin", "/data/f6.bin", "/data/f5.bin", "/data/f4.bin", "/data/f2.bin"}));
        // "F3" counts as a new entry, so it goes in front and the oldest, f2, falls off to keep
        // five.
        w.add_recent_file("/data/F3.bin");  // comparison is case-sensitive
        QCOMPARE(w.recent_file_list().first(), QString("/data/F3.bin"));
        QCOMPARE(w.recent_file_list().size(), 5);

        QMenu* menu = w.recent_menu();
        QVERIFY(menu);
        QCOMPARE(menu->title(), QString("Recent Files"));
        QCOMPARE(menu->parent(), &w);
        auto* file_menu = w.findChild<QMenu*>("menu_File");
        QCOMPARE(file_menu->actions().last()->menu(), menu);  // after the separator
        QStringList shown;
        for (QAction* a : menu->actions()) {
            // Every entry carries the same objectName, and the texts appear in the order of
            // recent_file_list.
            QCOMPARE(a->objectName(), QString("recentFilesMenu"));
            shown << a->text();
        }
        QCOMPARE(shown, w.recent_file_list());
    }

    void cancelled_open_adds_no_recent_entry() {
        MainWindow w;
        // An empty path is what a cancelled open dialog returns.
        w.user_panel()->ask_open_path = [](const QString&, const QString&, const QString&) { return QString(); };
        w.findChild<QAction*>("act_load")->trigger();
        QVERIFY(w.recent_file_list().isEmpty());
        // While the list is empty the Recent Files menu may not exist at all; either form passes.
        QVERIFY(w.recent_menu() == nullptr || w.recent_menu()->actions().isEmpty());
    }

    void guide_actions_warn_when_missing() {
        QTemporaryDir dir;
        MainWindow w;
        // Points the guide search at an empty temporary folder, so neither guide is found at
        // first.
        w.guide_dirs = [&] { return QStringList{dir.path()}; };
        QStringList warnings;
        QStringList opened;
        w.show_warning = [&](QWidget* p, const QString& title, const QString& text, const QString& cause) {
            QCOMPARE(p, &w);
            warnings << title + "|" + text;
            QVERIFY2(cause.contains(dir.path()), qPrintable(cause));  // says where it looked
        };
        bool opener_answer = true;
        // Replaces the desktop opener; opener_answer sets whether the open reports success.
        w.open_document = [&](const QString& path) { opened << path; return opener_answer; };
        w.findChild<QAction*>("act_guide_en")->trigger();
        QCOMPARE(warnings, QStringList{"error|PDF File not found !"});
        QVERIFY(opened.isEmpty());

        // An empty file is enough: only the file's presence under the expected name is checked.
        QFile pdf(dir.filePath("RI-R_User_Guide_v2.3.2(KOR).pdf"));
        QVERIFY(pdf.open(QFile::WriteOnly));
        pdf.close();
        w.findChild<QAction*>("act_guide_kor")->trigger();
        QCOMPARE(opened, QStringList{dir.filePath("RI-R_User_Guide_v2.3.2(KOR).pdf")});
        QCOMPARE(warnings.size(), 1);

        // An opener that fails is reported in the log, not silently dropped.
        opener_answer = false;
        // A failed open is written to the log with a "[Help]" prefix and raises no second warning
        // box.
        w.findChild<QAction*>("act_guide_kor")->trigger();
        QVERIFY(w.log_panel()->history().endsWith(
            "[Help] The desktop could not open " + dir.filePath("RI-R_User_Guide_v2.3.2(KOR).pdf")));
        QCOMPARE(warnings.size(), 1);
    }

    // The folders in their order: current, beside the program, the installed
    // data folder, the desktop's data folders, the build; each once.
    void guide_search_order() {
        QTemporaryDir root;
        QDir r(root.path());
        for (const char* d : {"cwd", "prefix/libexec/qiv-studio", "prefix/share/qiv-studio", "xdg/qiv-studio", "build"})
            QVERIFY(r.mkpath(d));
        const QString prog = r.filePath("prefix/libexec/qiv-studio");
        // Arguments in order: current folder, program folder, a data path relative to the program,
        // the desktop's data folders, the build folder. "../../share/qiv-studio" from
        // prefix/libexec/qiv-studio resolves to prefix/share/qiv-studio, "qiv-studio" is added
        // under each desktop data folder, and the empty entry contributes nothing.
        const QStringList dirs = guide_search_dirs(r.filePath("cwd"), prog, "../../share/qiv-studio",
                                                   {r.filePath("xdg"), QString()}, r.filePath("build"));
        QCOMPARE(dirs, (QStringList{r.filePath("cwd"), prog, r.filePath("prefix/share/qiv-studio"),
                                    r.filePath("xdg/qiv-studio"), r.filePath("build")}));
        // The current folder is the program's: listed once.
        QCOMPARE(guide_search_dirs(prog, prog, "", {}, prog), QStringList{prog});

        auto touch = [&](const QString& dir) {
            QFile f(QDir(dir).filePath(kGuideEnName));
            QVERIFY(f.open(QFile::WriteOnly));
        };
        // No folder holds the guide yet, so the result is an empty string.
        QCOMPARE(find_guide(kGuideEnName, dirs), QString());
        // Each new copy is placed in a folder earlier in the list than the last one, and each time
        // the earliest copy wins: build, then share, then cwd.
        touch(r.filePath("build"));
        QCOMPARE(find_guide(kGuideEnName, dirs), QDir(r.filePath("build")).filePath(kGuideEnName));
        touch(r.filePath("prefix/share/qiv-studio"));
        QCOMPARE(find_guide(kGuideEnName, dirs), QDir(r.filePath("prefix/share/qiv-studio")).filePath(kGuideEnName));
        touch(r.filePath("cwd"));
        QCOMPARE(find_guide(kGuideEnName, dirs), QDir(r.filePath("cwd")).filePath(kGuideEnName));
        // A folder of that name is not a guide.
        QVERIFY(r.mkpath("xdg2/qiv-studio/" + QString(kGuideEnName)));
        // A directory bearing the guide's name is skipped, so only a regular file counts as a
        // guide.
        QCOMPARE(find_guide(kGuideEnName, {r.filePath("xdg2/qiv-studio")}), QString());
    }

    // Started from a folder without the guides, the program still finds the
    // ones the build rendered and hands the opener an absolute file address.
    void guide_url_is_absolute_from_another_folder() {
        QTemporaryDir elsewhere;
        const QString old = QDir::currentPath();
        // Moves the current folder to an empty one, so the guides must be found through the other
        // search folders; the old folder is restored at the end.
        QDir::setCurrent(elsewhere.path());
        opened_urls.clear();
        // From here on, QDesktopServices passes every file address to take_url instead of the
        // desktop, which lets the test read the exact URL handed over.
        QDesktopServices::setUrlHandler("file", this, "take_url");
        {
            // The inner scope destroys the window before the handler is removed and the current
            // folder is restored.
            MainWindow w;
            // Any warning at all fails the test: both guides must be found.
            w.show_warning = [](QWidget*, const QString& t, const QString& m) { QFAIL(qPrintable(t + ": " + m)); };
            w.findChild<QAction*>("act_guide_en")->trigger();
            w.findChild<QAction*>("act_guide_kor")->trigger();
        }
        QDesktopServices::unsetUrlHandler("file");
        QDir::setCurrent(old);
        QCOMPARE(opened_urls.size(), 2);
        const char* names[] = {kGuideEnName, kGuideKorName};
        for (int i = 0; i < 2; ++i) {
            const QUrl& url = opened_urls[i];
            QVERIFY2(url.isLocalFile(), qPrintable(url.toString()));
            QVERIFY2(url.toString().startsWith("file:///"), qPrintable(url.toString()));
            const QFileInfo f(url.toLocalFile());
            QVERIFY(f.isAbsolute());
            QVERIFY2(f.isFile(), qPrintable(f.filePath()));
            QCOMPARE(f.fileName(), QString(names[i]));
        }
    }

    // Every dialog opens centred over the main window, not in a corner.
    void dialogs_open_over_the_main_window() {
        MainWindow w;
        w.resize(1000, 700);
        w.move(180, 150);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        tool_user* panel = w.user_panel();
        // One made-up device found by the search, used to open the finder dialog.
        std::vector<NAVRIX::LidarZQ::ip_info_t> found(1);
        found[0].serial_number = "RIR01M7A00000001";
        found[0].device_ip = {127, 0, 0, 1};
        const QList<QPair<QString, std::function<QWidget*()>>> openers = {
            {"device settings", [&] { w.findChild<QAction*>("act_device_user")->trigger(); return (QWidget*)panel->device_user_dialog; }},
            {"point cloud", [&] { w.findChild<QAction*>("act_pointcloud")->trigger(); return (QWidget*)panel->pointcloud_dialog; }},
            {"image", [&] { w.findChild<QAction*>("act_image")->trigger(); return (QWidget*)panel->image_dialog; }},
            {"grid", [&] { w.findChild<QAction*>("act_grid")->trigger(); return (QWidget*)panel->grid_dialog; }},
            {"connection", [&] { panel->get_tool_ip_finder_fail(true); return (QWidget*)panel->connection_dialog; }},
            {"finder", [&] { panel->get_tool_ip_finder_information(found); return (QWidget*)panel->ip_finder_dialog; }},
            {"about", [&] {
                 w.findChild<QAction*>("act_about_qiv_studio")->trigger();
                 for (QWidget* top : QApplication::topLevelWidgets())
                     if (top->windowTitle() == "About QIV-Studio") return top;
                 return (QWidget*)nullptr;
             }},
        };
        // Every dialog's frame centre is measured against the main window's frame centre.
        const QPoint centre = w.frameGeometry().center();
        for (const auto& o : openers) {
            QWidget* dlg = o.second();
            QVERIFY2(dlg && dlg->isVisible(), qPrintable(o.first));
            QVERIFY(QTest::qWaitForWindowExposed(dlg));
            const QPoint off = dlg->frameGeometry().center() - centre;
            // manhattanLength is |x| + |y|, so an offset of (3, 1) passes while (3, 2) fails.
            QVERIFY2(off.manhattanLength() <= 4, qPrintable(QString("%1 at %2,%3 (off %4,%5)").arg(o.first)
                                                                .arg(dlg->x()).arg(dlg->y()).arg(off.x()).arg(off.y())));
            if (o.first == "finder") panel->ip_finder_dialog->closed_by_program = true;
            dlg->close();
        }
    }

    // What a user set is there on the next start: addresses, the settings
    // windows' values (applied to the views), recent files, window layout.
    void settings_kept_between_runs() {
        const int port = qiv_test::free_tcp_port();  // nothing listens: the connect fails at once
        {
            // The first window lives in its own scope; the second window, created after it is
            // gone, must read back what this one stored.
            MainWindow w;
            // Swallows the warning the failed connect would show.
            w.show_warning = [](QWidget*, const QString&, const QString&) {};
            // Nothing saved yet: the defaults.
            menu_connection* conn = w.user_panel()->connection_dialog;
            QCOMPARE(conn->findChild<QLineEdit*>("le_device_ip")->text(), QString("192.168.1.10"));
            QCOMPARE(conn->zq_port, 2000);
            QVERIFY(w.recent_file_list().isEmpty());
            QCOMPARE(w.user_panel()->grid_dialog->setting.grid_size, 10.0);

            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            conn->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
            conn->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
            conn->findChild<QLineEdit*>("le_pc_ip")->setText("127.0.0.1");
            conn->findChild<QLineEdit*>("le_pc_port")->setText("2299");
            // The connect fails at once, yet the addresses are expected back in the next window,
            // so they are stored even when the connection is not made.
            conn->findChild<QPushButton*>("btn_connect")->click();

            menu_grid* grid = w.user_panel()->grid_dialog;
            grid->findChild<QSpinBox*>("sb_grid_size")->setValue(7);
            grid->findChild<QSpinBox*>("sb_max_dist")->setValue(40);
            grid->findChild<QCheckBox*>("cb_grid_enable")->setChecked(true);
            grid->findChild<QPushButton*>("btn_apply")->click();
            menu_pointcloud* pc = w.user_panel()->pointcloud_dialog;
            pc->findChild<QDoubleSpinBox*>("sb_PointSize")->setValue(4.0);
            pc->findChild<QPushButton*>("btn_apply")->click();
            menu_image* img = w.user_panel()->image_dialog;
            img->findChild<QComboBox*>("tg_image_type")->setCurrentIndex(image_setting_t::DEPTH);
            img->findChild<QDoubleSpinBox*>("sb_max_val")->setValue(30000.0);
            img->findChild<QPushButton*>("btn_apply")->click();

            w.add_recent_file("/data/a.pcap");
            w.add_recent_file("/data/b.bin");
            // Unchecking the Hide action hides the log dock; the next window must start with it
            // hidden.
            w.findChild<QAction*>("act_log_tool")->trigger();  // hide the log
            w.resize(1100, 760);
            w.move(60, 40);
            // Lets the resize and move be processed before the window is closed.
            QTest::qWait(50);
            w.close();
        }
        MainWindow w;
        menu_connection* conn = w.user_panel()->connection_dialog;
        QCOMPARE(conn->zq_ip, QString("127.0.0.1"));
        QCOMPARE(conn->zq_port, port);
        QCOMPARE(conn->pc_ip, QString("127.0.0.1"));
        QCOMPARE(conn->pc_port, 2299);
        QCOMPARE(conn->findChild<QLineEdit*>("le_pc_port")->text(), QString("2299"));

        // The settings windows show the values, and the views got them.
        QCOMPARE(w.user_panel()->grid_dialog->findChild<QSpinBox*>("sb_grid_size")->value(), 7);
        // The applied grid values have reached the panel's setting and the point cloud view, not
        // just the dialog's spin boxes.
        QCOMPARE(w.user_panel()->grid_setting.grid_max_distance, 40.0);
        QVERIFY(w.user_panel()->grid_setting.grid_enable);
        QCOMPARE(w.pointcloud_view()->grid_size, 7.0);
        QCOMPARE(w.pointcloud_view()->point_size, 4.0);
        QCOMPARE(w.user_panel()->image_setting.depth.max_val, 30000.0);
        QCOMPARE(w.user_panel()->image_setting.ambient.max_val, 5000.0);  // untouched kind keeps its default

        QCOMPARE(w.recent_file_list(), (QStringList{"/data/b.bin", "/data/a.pcap"}));
        QVERIFY(w.recent_menu() && w.recent_menu()->actions().size() == 2);

        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Only the size is checked after the restart; the position is not.
        QCOMPARE(w.size(), QSize(1100, 760));
        QVERIFY(!w.findChild<QDockWidget*>("log_Dock")->isVisible());
        QVERIFY(!w.findChild<QAction*>("act_log_tool")->isChecked());
        QVERIFY(w.findChild<QDockWidget*>("playbar_Dock")->isVisible());
    }

    // A settings file with values of the wrong kind: those settings keep
    // their defaults, the others are used.
    void damaged_settings_fall_back_to_defaults() {
        {
            // Written in an inner scope, so this store is released before the window reads the
            // settings.
            auto s = settings_store::open();
            s->setValue("grid/enable", "maybe");
            s->setValue("grid/size", 3);
            s->setValue("grid/max_distance", 30);
            s->setValue("grid/font_size", 0.5);
            s->setValue("pointcloud/point_size", "big");
            // Only the device address is present, and the zq_ip checked below is still the
            // default, so a connection group missing its other keys is not used.
            s->setValue("connection/device_ip", "127.0.0.9");  // other keys missing
            // An empty entry and a duplicate: the window keeps a single "/data/x.bin".
            s->setValue("recent_files", QStringList{"/data/x.bin", "", "/data/x.bin"});
        }
        MainWindow w;
        QCOMPARE(w.user_panel()->grid_dialog->setting.grid_size, 10.0);
        QVERIFY(!w.user_panel()->grid_dialog->setting.grid_enable);
        QCOMPARE(w.user_panel()->pointcloud_dialog->setting.point_size, 2.0);
        QCOMPARE(w.user_panel()->connection_dialog->zq_ip, QString("192.168.1.10"));
        QCOMPARE(w.recent_file_list(), QStringList{"/data/x.bin"});
        // Out-of-range numbers are held to the form's limits.
        {
            auto s = settings_store::open();
            s->setValue("grid/enable", true);
            s->setValue("grid/size", -50);
        }
        MainWindow w2;
        const double size = w2.user_panel()->grid_dialog->setting.grid_size;
        // Whatever value -50 is brought to, the setting and the spin box agree, and it stays above
        // zero.
        QCOMPARE(double(w2.user_panel()->grid_dialog->findChild<QSpinBox*>("sb_grid_size")->value()), size);
        QVERIFY(size > 0);
    }

    // Where a new window opens: inside the available area (a panel left
    // out), title bar included, as large as wanted where there is room.
    void fit_window_data() {
        QTest::addColumn<QRect>("avail");
        QTest::addColumn<QRect>("expected");  // frame top left, client size
        // From the expected values: a 100 pixel margin at the top left and 20 at the right and
        // bottom, e.g. width 1280 - 100 - 20 = 1160, height 1024 - 100 - 40 title - 20 = 864.
        QTest::newRow("1280x1024") << QRect(0, 0, 1280, 1024) << QRect(100, 100, 1160, 864);
        QTest::newRow("1920x1080, panel at the bottom") << QRect(0, 0, 1920, 1040) << QRect(100, 100, 1280, 880);
        // Too little room for the margin and the wanted size: the docks'
        // minimum, moved up so the frame ends at the panel.
        QTest::newRow("1280x800, panel at the top") << QRect(0, 32, 1280, 768) << QRect(100, 98, 1160, 662);
        // 768 - 100 - 40 - 20 = 608 is below the 662 minimum, so the height becomes 662 and the
        // frame, 662 + 40 = 702 high, is moved up to end at the bottom: y = 768 - 702 = 66. The
        // width is 1302 - 100 - 20 = 1182, and x is 64 + 100.
        QTest::newRow("1366x768, panel at the left") << QRect(64, 0, 1302, 768) << QRect(164, 66, 1182, 662);
        // Below the minimum both ways: no margin, the whole width, and the height less the 40
        // pixel title bar, 480 - 40 = 440.
        QTest::newRow("smaller than the minimum") << QRect(0, 0, 640, 480) << QRect(0, 0, 640, 440);
        // Coordinates are relative to the screen's own area: x = 1920 + 100. The full wanted size
        // fits, since 1200 - 160 leaves room for 900.
        QTest::newRow("second screen") << QRect(1920, 0, 1920, 1200) << QRect(2020, 100, 1280, 900);
    }
    void fit_window() {
        QFETCH(QRect, avail);
        QFETCH(QRect, expected);
        const QSize minimum(708, 662);
        // Arguments: the screen's available area, the wanted client size, the smallest allowed
        // client size and the title bar height. The result holds the frame's top left and the
        // client size.
        const QRect r = ::fit_window(avail, QSize(1280, 900), minimum, 40);
        QCOMPARE(r, expected);
        // The returned height excludes the 40 pixel title bar, so it is added back before checking
        // that the whole frame lies inside the available area.
        const QRect frame(r.x(), r.y(), r.width(), r.height() + 40);
        QVERIFY(avail.contains(frame));
        // The minimum is promised only when the area, less the title bar, can hold it.
        if (avail.width() >= minimum.width() && avail.height() - 40 >= minimum.height())
            QVERIFY(r.width() >= minimum.width() && r.height() >= minimum.height());
    }

    // On a 1280 x 800 screen with a 32 pixel panel and a 40 pixel title bar
    // the whole window is on the screen: every dock, the log's buttons and
    // the play bar.
    void window_fits_1280x800_with_a_panel() {
        MainWindow w;
        const QRect avail(0, 32, 1280, 768);
        // Uses the window's real minimumSizeHint, so growing any dock's minimum beyond what fits
        // on this screen fails here.
        const QRect r = ::fit_window(avail, QSize(1280, 900), w.minimumSizeHint(), 40);
        QVERIFY2(r.height() >= w.minimumSizeHint().height(),
                 qPrintable(QString("the window needs %1 px, the screen has %2").arg(w.minimumSizeHint().height()).arg(r.height())));
        w.resize(r.size());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.size(), r.size());
        QVERIFY(avail.contains(QRect(r.x(), r.y(), w.width(), w.height() + 40)));
        // A widget counts as on screen when it is visible, has a non-empty size, and its
        // rectangle, mapped into window coordinates, lies inside the window.
        auto inside = [&](QWidget* c) {
            const QRect on_window(c->mapTo(&w, QPoint(0, 0)), c->size());
            return c->isVisible() && !c->size().isEmpty() && w.rect().contains(on_window);
        };
        for (const char* dock : {"user_Dock", "playbar_Dock", "log_Dock", "image_Dock", "pointcloud_Dock"})
            QVERIFY2(inside(w.findChild<QDockWidget*>(dock)), dock);
        for (const char* button : {"btn_save_log_file", "btn_clear", "btn_play", "btn_record", "btn_capture", "btn_zx_axis"}) {
            auto* b = w.findChild<QPushButton*>(button);
            QVERIFY2(b && inside(b) && b->height() >= 20, button);
        }
        QVERIFY(inside(w.findChild<QLineEdit*>("le_fps")));
        QVERIFY(w.findChild<QWidget*>("qvtkWidget")->height() >= 300);
    }

    void full_screen_keys_and_context_menu() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Escape outside full screen changes nothing; F11 enters full screen, a second F11 does
        // not leave it, and only Escape leaves. QTRY waits because the change can arrive later.
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(!w.isFullScreen());
        QTest::keyClick(&w, Qt::Key_F11);
        QTRY_VERIFY(w.isFullScreen());
        QTest::keyClick(&w, Qt::Key_F11);
        QVERIFY(w.isFullScreen());
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY(!w.isFullScreen());

        // The window leaves the context menu event unaccepted and opens no popup, so
        // right-clicking offers no dock list.
        QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5));
        QApplication::sendEvent(&w, &ev);
        QVERIFY(!ev.isAccepted());
        QVERIFY(QApplication::activePopupWidget() == nullptr);
    }

    void close_emits_close_all() {
        MainWindow w;
        w.show();
        QSignalSpy spy(&w, &MainWindow::send_main_close_all);
        // Exit sends close_all exactly once and hides the window.
        w.findChild<QAction*>("act_exit")->trigger();
        QCOMPARE(spy.count(), 1);
        QVERIFY(!w.isVisible());
    }

    void style_sheet_applied_or_reported() {
        // Compiled-in theme: applied.
        QVERIFY(QFile::exists(kDarkStyleSheetPath));
        const QString before = qApp->styleSheet();
        QVERIFY(apply_style_sheet(*qApp));
        QVERIFY(qApp->styleSheet().contains("QMainWindow"));
        // Restores the application's style sheet so the tests that follow see it unchanged.
        qApp->setStyleSheet(before);

        // Missing resource: one line on standard output, nothing applied.
        QTemporaryDir dir;
        const QString out_path = dir.filePath("stdout.txt");
        // Flushes first so buffered earlier output does not land in the file, saves the real
        // descriptor with dup, and points stdout at the file. After the call it flushes again so
        // the message reaches the file, then puts the saved descriptor back and closes the copy.
        std::fflush(stdout);
        const int saved = dup(fileno(stdout));
        QVERIFY(std::freopen(qPrintable(out_path), "w", stdout));
        const bool applied = apply_style_sheet(*qApp, ":/no/such/style.qss");
        std::fflush(stdout);
        dup2(saved, fileno(stdout));
        close(saved);
        QVERIFY(!applied);
        QFile f(out_path);
        QVERIFY(f.open(QFile::ReadOnly));
        // Exactly one line, ending in a line break.
        QCOMPARE(QString(f.readAll()), QString("Unable to set stylesheet, file not found\n"));
    }
};

// QTEST_MAIN builds a full QApplication here, since these tests create and show widgets.
QTEST_MAIN(TestShell)
#include "test_shell.moc"
