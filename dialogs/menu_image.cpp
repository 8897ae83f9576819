/*
 * Keeps one set of picture values per image kind and edits them through a single form. Switching
 * tg_image_type loads that kind into the form, and Apply writes the form back to the selected kind
 * only. Edits to a kind are dropped if another kind is selected before Apply.
 */
#include "menu_image.h"

#include "ui_menu_image.h"

#include <QIcon>
#include <QSignalBlocker>

image_type_setting_t& image_setting_t::of(int type) {
    switch (type) {
    case DEPTH: return depth;
    case INTENSITY: return intensity;
    default: return ambient;
    }
}

const image_type_setting_t& image_setting_t::of(int type) const {
    // Reuses the index-to-member mapping of the non-const overload, which only returns a reference
    // and changes nothing.
    return const_cast<image_setting_t*>(this)->of(type);
}

menu_image::menu_image(QWidget* parent) : QWidget(parent), ui(new Ui::menu_image) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Image Setting"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    setWindowModality(Qt::ApplicationModal);

    {
        // The signal is blocked so this index change does not reach the slot during setup; the
        // form is then loaded explicitly.
        const QSignalBlocker block(ui->tg_image_type);
        ui->tg_image_type->setCurrentIndex(image_setting_t::AMBIENT);
    }
    load_form(image_setting_t::AMBIENT);
}

menu_image::~menu_image() { delete ui; }

void menu_image::load_form(int type) {
    const image_type_setting_t& s = setting.of(type);
    ui->cb_auto_normal->setChecked(s.auto_norm);
    ui->sb_min_val->setValue(s.min_val);
    ui->sb_max_val->setValue(s.max_val);
    ui->cb_hist_equal->setChecked(s.hist_equal);
    ui->cb_grey->setChecked(s.grey);
}

void menu_image::on_tg_image_type_currentIndexChanged(int index) {
    // A selector with no current item reports -1, and nothing is loaded then.
    if (index < 0)
        return;
    load_form(index);
}

void menu_image::restore_setting(const image_setting_t& saved) {
    setting = saved;
    const int shown = ui->tg_image_type->currentIndex();
    // Each kind through the form, so its limits apply.
    for (int type = 0; type < 3; ++type) {
        load_form(type);
        take_form(type);
    }
    // The loop leaves the last kind (intensity) in the form while the selector still names the
    // shown kind, so the form is reloaded to match.
    load_form(shown);
}

void menu_image::on_btn_apply_clicked() {
    take_form(ui->tg_image_type->currentIndex());
    emit send_menu_image(true);
}

void menu_image::take_form(int type) {
    image_type_setting_t& s = setting.of(type);
    s.auto_norm = ui->cb_auto_normal->isChecked();
    s.min_val = ui->sb_min_val->value();
    s.max_val = ui->sb_max_val->value();
    s.hist_equal = ui->cb_hist_equal->isChecked();
    s.grey = ui->cb_grey->isChecked();
}
