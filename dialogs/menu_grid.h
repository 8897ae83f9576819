// Ground grid settings of the point-cloud view. Apply stores the form into
// `setting` and signals the user tool panel, which copies the record and
// relays it to the main window.
#pragma once

#include <QWidget>

namespace Ui {
class menu_grid;
}

// Applied grid settings.
struct grid_setting_t {
    bool grid_enable = false;        // draw the grid
    double grid_size = 10.0;         // distance between grid lines [m], whole number
    double grid_max_distance = 50.0; // reach of the grid [m], whole number
    double font_size = 0.5;          // label size factor, 0.1 to 1.0
};

class menu_grid : public QWidget {
    Q_OBJECT

public:
    explicit menu_grid(QWidget* parent = nullptr);
    ~menu_grid() override;

    // Last applied values; read by the tool panel on send_menu_grid(true).
    grid_setting_t setting;

    // Values kept from an earlier run: shown in the form and taken as the
    // applied values, within the form's limits. Nothing is emitted.
    void restore_setting(const grid_setting_t& saved);

signals:
    void send_menu_grid(bool enable);

private slots:
    void on_btn_apply_clicked();

private:
    void load_form();
    void take_form();

    Ui::menu_grid* ui;
};
