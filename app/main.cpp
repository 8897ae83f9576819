#include <QApplication>

#include "app_resources.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    qiv_init_resources();
    apply_style_sheet(app);
    return 0;
}
