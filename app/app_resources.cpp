/*
 * Registers the compiled-in icon resources, plus the dark theme's when built with
 * QIV_WITH_DARKSTYLE, and applies a style sheet file to the whole application; resources must be
 * registered before a resource path is read.
 */
#include "app_resources.h"

#include <QApplication>
#include <QFile>
#include <QTextStream>
#include <cstdio>

const char* const kDarkStyleSheetPath = ":/qdarkstyle/dark/style.qss";

static void init_icons() { Q_INIT_RESOURCE(qiv_icons); }
#ifdef QIV_WITH_DARKSTYLE
static void init_style() { Q_INIT_RESOURCE(style); }
#endif

void qiv_init_resources() {
    // Function-local flag: every call after the first returns at once.
    static bool done = false;
    if (done) return;
    done = true;
    init_icons();
#ifdef QIV_WITH_DARKSTYLE
    init_style();
#endif
}

bool apply_style_sheet(QApplication& app, const QString& path) {
    QFile f(path);
    if (!f.exists()) {
        std::fputs("Unable to set stylesheet, file not found\n", stdout);
        std::fflush(stdout);
        return false;
    }
    if (!f.open(QFile::ReadOnly | QFile::Text)) return false;
    QTextStream ts(&f);
    app.setStyleSheet(ts.readAll());
    return true;
}
