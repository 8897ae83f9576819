/*
 * Edits the ground grid settings held in `setting`. load_form copies the record into the form and
 * take_form reads the form back; Apply and restore_setting combine the two.
 */
#include "menu_grid.h"

#include "ui_menu_grid.h"

#include <QIcon>
#include <cmath>

menu_grid::menu_grid(QWidget* parent) : QWidget(parent), ui(new Ui::menu_grid) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Grid Setting"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    setWindowModality(Qt::ApplicationModal);

    load_form();
}

menu_grid::~menu_grid() { delete ui; }

void menu_grid::load_form() {
    // The spin boxes hold whole numbers, so a saved 12.6 m is shown as 13.
    ui->sb_grid_size->setValue(static_cast<int>(std::lround(setting.grid_size)));
    ui->sb_max_dist->setValue(static_cast<int>(std::lround(setting.grid_max_distance)));
    ui->sb_font_size->setValue(setting.font_size);
    ui->cb_grid_enable->setChecked(setting.grid_enable);
}

void menu_grid::restore_setting(const grid_setting_t& saved) {
    setting = saved;
    load_form();
    // Reading the form back right after loading it stores the rounded and clamped values, so a
    // saved 12.6 becomes 13.0 in `setting`.
    take_form();
}

void menu_grid::on_btn_apply_clicked() {
    take_form();
    emit send_menu_grid(true);
}

void menu_grid::take_form() {
    setting.grid_size = static_cast<double>(ui->sb_grid_size->value());
    setting.grid_max_distance = static_cast<double>(ui->sb_max_dist->value());
    setting.font_size = ui->sb_font_size->value();
    setting.grid_enable = ui->cb_grid_enable->isChecked();
}
