// Picture settings of the three 2-D images (ambient, depth, intensity). One
// form edits one image at a time, chosen with tg_image_type; the dialog keeps
// one set of values per image. Apply stores the form into the selected
// image's values and signals the user tool panel, which copies all three.
#pragma once

#include <QWidget>

namespace Ui {
class menu_image;
}

// Settings of one picture kind. Values are in the raw units of the image.
struct image_type_setting_t {
    bool auto_norm = false;   // range from the image's own minimum and maximum
    double min_val = 0.0;     // lower bound of the manual range
    double max_val = 0.0;     // upper bound of the manual range
    bool hist_equal = false;  // histogram equalisation
    bool grey = false;        // grey levels instead of the colour map
    int echo_index = 0;       // echo whose image is shown (not edited here)
};

// Applied settings of all three picture kinds.
struct image_setting_t {
    enum image_type_t { AMBIENT = 0, DEPTH = 1, INTENSITY = 2 };

    image_type_setting_t ambient{false, 0.0, 5000.0, false, false, 0};
    image_type_setting_t depth{false, 0.0, 50000.0, false, false, 0};
    image_type_setting_t intensity{true, 0.0, 3000.0, true, false, 0};

    // The values of one kind by tg_image_type index (0 ambient, 1 depth,
    // 2 intensity); any other index gives the ambient values.
    image_type_setting_t& of(int type);
    const image_type_setting_t& of(int type) const;
};

class menu_image : public QWidget {
    Q_OBJECT

public:
    explicit menu_image(QWidget* parent = nullptr);
    ~menu_image() override;

    // Last applied values; read by the tool panel on send_menu_image(true).
    image_setting_t setting;

    // Values kept from an earlier run, for all three kinds: taken as the
    // applied values within the form's limits; the form shows the kind
    // selected in it. Nothing is emitted.
    void restore_setting(const image_setting_t& saved);

signals:
    void send_menu_image(bool enable);

private slots:
    void on_tg_image_type_currentIndexChanged(int index);
    void on_btn_apply_clicked();

private:
    void load_form(int type);
    void take_form(int type);

    Ui::menu_image* ui;
};
