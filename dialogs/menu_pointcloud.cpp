/*
 * Edits the point-cloud drawing settings held in `setting` through the form, with load_form and
 * take_form copying between the two. The echo row starts hidden until get_tool_multi_echo_en(true)
 * shows it.
 */
#include "menu_pointcloud.h"

#include "ui_menu_pointcloud.h"

#include <QIcon>

menu_pointcloud::menu_pointcloud(QWidget* parent) : QWidget(parent), ui(new Ui::menu_pointcloud) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("ZQ Point-Cloud Setting"));
    setWindowIcon(QIcon(QStringLiteral(":/icon/navrix_logo.ico")));
    setWindowModality(Qt::ApplicationModal);

    load_form();
    // This runs after load_form, so the boxes already carry the saved echo choices while they are
    // hidden.
    get_tool_multi_echo_en(false);
}

menu_pointcloud::~menu_pointcloud() { delete ui; }

void menu_pointcloud::load_form() {
    ui->cb_1st->setChecked(setting.echo1);
    ui->cb_2nd->setChecked(setting.echo2);
    ui->tg_PointColor->setCurrentIndex(setting.color_mode);
    ui->sb_PointSize->setValue(setting.point_size);
    ui->sb_MaxDistance->setValue(setting.max_distance);
    ui->sb_MinDistance->setValue(setting.min_distance);
    ui->cb_Orthogonal->setChecked(setting.orthogonal);
}

void menu_pointcloud::get_tool_multi_echo_en(bool enable) {
    ui->lel_echo->setVisible(enable);
    ui->cb_1st->setVisible(enable);
    ui->cb_2nd->setVisible(enable);
}

void menu_pointcloud::restore_setting(const pointcloud_setting_t& saved) {
    setting = saved;
    load_form();
    // Reading the form back right after loading it stores the values clamped to the spin boxes'
    // limits. echo3 and echo4 pass through unchanged because the form has no boxes for them.
    take_form();
}

void menu_pointcloud::on_btn_apply_clicked() {
    take_form();
    emit send_menu_pointcloud(true);
}

void menu_pointcloud::take_form() {
    setting.echo1 = ui->cb_1st->isChecked();
    setting.echo2 = ui->cb_2nd->isChecked();
    setting.color_mode = ui->tg_PointColor->currentIndex();
    setting.point_size = ui->sb_PointSize->value();
    setting.max_distance = ui->sb_MaxDistance->value();
    setting.min_distance = ui->sb_MinDistance->value();
    setting.orthogonal = ui->cb_Orthogonal->isChecked();
}
