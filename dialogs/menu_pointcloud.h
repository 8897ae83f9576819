// Point-cloud drawing settings: colouring, echoes, distance window, point
// size and projection. Apply stores the form into `setting` and signals the
// user tool panel, which copies the record and relays it to the main window.
#pragma once

#include <QWidget>

namespace Ui {
class menu_pointcloud;
}

// Applied point-cloud settings. Distances in metres, point size in pixels.
struct pointcloud_setting_t {
    bool echo1 = true;           // show the first echo
    bool echo2 = false;          // show the second echo
    bool echo3 = false;          // third echo: never shown
    bool echo4 = false;          // fourth echo: never shown
    bool orthogonal = false;     // parallel projection instead of perspective
    double max_distance = 200.0; // far limit [m]
    double min_distance = 0.0;   // near limit [m]
    double point_size = 2.0;     // rendered point size [px]
    int color_mode = 6;          // index into menu_pointcloud::color_modes
};

class menu_pointcloud : public QWidget {
    Q_OBJECT

public:
    // Items of tg_PointColor; 0-3 fixed colours, 4-6 coloured by picture.
    enum color_mode_t { WHITE = 0, RED, GREEN, BLUE, AMBIENT, DEPTH, INTENSITY };

    explicit menu_pointcloud(QWidget* parent = nullptr);
    ~menu_pointcloud() override;

    // Last applied values; read by the tool panel on send_menu_pointcloud(true).
    pointcloud_setting_t setting;

    // Values kept from an earlier run: shown in the form and taken as the
    // applied values, within the form's limits. Nothing is emitted.
    void restore_setting(const pointcloud_setting_t& saved);

signals:
    void send_menu_pointcloud(bool enable);

public slots:
    // Shows (true) or hides (false) the echo row. Hidden boxes are still read
    // on Apply.
    void get_tool_multi_echo_en(bool enable);

private slots:
    void on_btn_apply_clicked();

private:
    void load_form();
    void take_form();

    Ui::menu_pointcloud* ui;
};
