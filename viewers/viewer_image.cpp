/*
 * Turns the ambient, depth and intensity images of each frame into colour pictures in three
 * labels, and keeps copies for snapshots, hover read-outs and large windows. updateScene is where
 * data enters: for each kind it wraps the raw image, converts it with the current settings, stores
 * the picture and a raw copy, shows the picture and emits it with its colour scale. Every label
 * that shows a picture carries its kind index as a property, so one event filter serves the strip
 * and the large windows: moves set the hover cell and rewrite the caption from the stored raw
 * copy, double-clicks open the large window, and resizes restretch the stored picture. The
 * snapshot slot writes the stored pictures as PNG files.
 */
#include "viewer_image.h"

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QSaveFile>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture_log.h"
#include "image_convert.h"
#include "picture_window.h"
#include "ui_viewer_image.h"

namespace {

// Encodes an RGB picture as PNG (blue-green-red order for the encoder) and
// writes it in one piece: the file either appears whole or not at all.
bool write_picture_png(const cv::Mat& rgb, const QString& path) {
    // OpenCV reports failures by throwing cv::Exception, which derives from std::exception, so a
    // failed conversion or encoding becomes a false return.
    try {
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> png;
        if (!cv::imencode(".png", bgr, png)) return false;
        // QSaveFile writes to a temporary file and replaces the target only at commit, which is
        // what makes the file appear whole or not at all.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        const auto n = static_cast<qint64>(png.size());
        // A short write is abandoned with cancelWriting, so the temporary file is dropped and the
        // target is left as it was.
        if (f.write(reinterpret_cast<const char*>(png.data()), n) != n) {
            f.cancelWriting();
            return false;
        }
        return f.commit();
    } catch (const std::exception&) {
        return false;
    }
}

// The property that tags a label with its kind index (0, 1, 2); eventFilter ignores labels that do
// not carry it.
const char* const kKindProperty = "qiv_picture_kind";

// Kind 0 is ambient and 1 is depth; any other value, 2 included, names intensity.
QString kind_name(int kind) {
    switch (kind) {
    case 0: return viewer_image::tr("Ambient");
    case 1: return viewer_image::tr("Depth");
    default: return viewer_image::tr("Intensity");
    }
}

// The raw value at (row, col) with its unit.
QString raw_value_text(int kind, const cv::Mat& raw, int row, int col) {
    // The element types must match the raw copies: ambient and depth are read as 32-bit signed
    // cells, intensity as 16-bit unsigned cells.
    switch (kind) {
    case 0: return viewer_image::tr("%1 photons").arg(raw.at<int32_t>(row, col));
    case 1: {
        // A depth of 0 means the cell got no return; any other value is shown as millimetres.
        const auto mm = static_cast<uint32_t>(raw.at<int32_t>(row, col));
        return mm == 0 ? viewer_image::tr("no return") : viewer_image::tr("%1 mm").arg(mm);
    }
    default: return viewer_image::tr("intensity %1").arg(raw.at<uint16_t>(row, col));
    }
}

// The pixel of a `rows` x `cols` picture under `pos` of a label that shows
// it stretched into its pixmap (centred in the label). False outside.
bool pixel_under(const QLabel* label, const QPoint& pos, int rows, int cols, int& row, int& col) {
    // The pixmap is stretched to the label's size by show_picture and centred in the contents
    // rectangle, so the picture's shown rectangle is derived from both.
    const QPixmap pm = label->pixmap(Qt::ReturnByValue);
    if (pm.isNull() || rows <= 0 || cols <= 0) return false;
    const QRect area = label->contentsRect();
    const QRect shown(area.x() + (area.width() - pm.width()) / 2, area.y() + (area.height() - pm.height()) / 2,
                      pm.width(), pm.height());
    if (!shown.contains(pos)) return false;
    // Scales the offset into the picture to a cell. For example, an offset of 320 in a
    // 640-pixel-wide picture of 128 columns gives 320 * 128 / 640 = 64. The product is formed in
    // long long so it cannot overflow int, and min keeps the result at most cols - 1.
    col = std::min(cols - 1, static_cast<int>(static_cast<long long>(pos.x() - shown.x()) * cols / shown.width()));
    row = std::min(rows - 1, static_cast<int>(static_cast<long long>(pos.y() - shown.y()) * rows / shown.height()));
    return true;
}

}  // namespace

// The three labels get kinds 0, 1 and 2 in the same order as the per-kind arrays used everywhere
// else. Mouse tracking makes moves arrive without a button held, which the hover read-out needs.
viewer_image::viewer_image(QWidget* parent) : QWidget(parent), ui(new Ui::viewer_image) {
    qiv_register_viewer_metatypes();
    ui->setupUi(this);
    QLabel* pictures[3] = {ui->im_ambient_image, ui->im_depth_image, ui->im_intensity_image};
    for (int k = 0; k < 3; ++k) {
        pictures[k]->setMouseTracking(true);
        pictures[k]->setProperty(kKindProperty, k);
        pictures[k]->installEventFilter(this);
        pictures[k]->setToolTip(tr("Point at a pixel to read its value; double-click to enlarge"));
    }
    // The default warning is a modal box; tests swap in their own function.
    show_warning = [this](const QString& title, const QString& text) {
        QMessageBox::warning(this, title, text, QMessageBox::Ok);
    };
}

viewer_image::~viewer_image() { delete ui; }

// The echo is named only for depth and intensity and only past the first, counted from 1:
// echo_depth = 1 shows "(echo 2)". The hover cell is checked against the raw copy's size because
// it may have been set on a frame of another shape.
void viewer_image::update_caption(int kind) {
    QLabel* titles[3] = {ui->lel_ambient_title, ui->lel_depth_title, ui->lel_intensity_title};
    const cv::Mat* raws[3] = {&ambient_raw, &depth_raw, &intensity_raw};
    const int echoes[3] = {0, echo_depth, echo_intensity};
    QString text = kind_name(kind);
    if (kind > 0 && echoes[kind] > 0) text += tr(" (echo %1)").arg(echoes[kind] + 1);
    const hover_t& h = hover[kind];
    const cv::Mat& raw = *raws[kind];
    if (h.inside && h.row < raw.rows && h.col < raw.cols)
        text += tr("   row %1  col %2:  %3").arg(h.row).arg(h.col).arg(raw_value_text(kind, raw, h.row, h.col));
    titles[kind]->setText(text);
    // A large window, if one was made, shows the same caption as the strip.
    if (windows[kind]) windows[kind]->caption()->setText(text);
}

// Makes the window lazily, as a child of this widget, and tags its label with the same kind and
// filter, so hovering and resizing work there as in the strip.
void viewer_image::show_large(int kind) {
    if (kind < 0 || kind > 2) return;
    if (!windows[kind]) {
        windows[kind] = new picture_window(kind_name(kind), this);
        windows[kind]->setObjectName(QStringLiteral("picture_window_%1").arg(kind));
        QLabel* label = windows[kind]->picture();
        label->setProperty(kKindProperty, kind);
        label->installEventFilter(this);
    }
    picture_window* w = windows[kind];
    w->show();
    w->raise();
    w->activateWindow();
    const cv::Mat* stored[3] = {&ambient_img, &depth_img, &intensity_img};
    // Before the first frame no picture is stored and the window opens empty until updateScene
    // fills it.
    if (!stored[kind]->empty()) show_picture(*stored[kind], w->picture());
    update_caption(kind);
}

bool viewer_image::eventFilter(QObject* watched, QEvent* event) {
    auto* label = qobject_cast<QLabel*>(watched);
    const QVariant kind_value = watched->property(kKindProperty);
    // Events of any other object, or of a label without a kind, go to the base filter unchanged.
    if (!label || !kind_value.isValid()) return QWidget::eventFilter(watched, event);
    const int kind = kind_value.toInt();
    const cv::Mat* raws[3] = {&ambient_raw, &depth_raw, &intensity_raw};
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto* me = static_cast<QMouseEvent*>(event);
        hover_t& h = hover[kind];
        // pixel_under writes row and col only when it returns true, so a move outside the picture
        // clears inside and leaves the old cell in place.
        h.inside = pixel_under(label, me->pos(), raws[kind]->rows, raws[kind]->cols, h.row, h.col);
        update_caption(kind);
        break;
    }
    case QEvent::Leave:
        hover[kind].inside = false;
        update_caption(kind);
        break;
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            show_large(kind);
            // The double-click is consumed here and goes no further.
            return true;
        }
        break;
    case QEvent::Resize: {
        // Keep the shown picture filling its label, also while paused.
        const cv::Mat* stored[3] = {&ambient_img, &depth_img, &intensity_img};
        // Only a label that already shows a pixmap is redrawn, so a label that never had a picture
        // stays blank.
        if (!stored[kind]->empty() && !label->pixmap(Qt::ReturnByValue).isNull())
            show_picture(*stored[kind], label);
        break;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

// QImage wraps the Mat's memory without copying it, with step as the bytes per line, so the
// picture must be 8-bit, 3-channel RGB. Scaling ignores the aspect ratio and fills the whole
// label.
void viewer_image::show_picture(const cv::Mat& picture, QLabel* label) {
    const QImage image(picture.data, picture.cols, picture.rows, static_cast<int>(picture.step),
                       QImage::Format_RGB888);
    // fromImage copies the pixels, so the picture may be released afterwards.
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::IgnoreAspectRatio,
                                                      Qt::FastTransformation));
}

void viewer_image::updateScene(const NAVRIX::LidarZQ::scene_t& scene) {
    // Binds references to each kind's settings, stored copies, label and signal, so that one loop
    // body serves all three kinds; index n also picks the hover state and window of the same kind.
    struct kind_slot {
        qiv::image_kind kind;
        bool& auto_norm;
        bool& grey;
        bool& hist;
        double& min_val;
        double& max_val;
        int echo;
        cv::Mat& stored;
        cv::Mat& raw_copy;
        QLabel* label;
        void (viewer_image::*signal)(cv::Mat);
    };
    kind_slot kinds[3] = {
        {qiv::image_kind::ambient, auto_norm_ambient, grey_mode_ambient, hist_mode_ambient,
         min_val_ambient, max_val_ambient, 0, ambient_img, ambient_raw, ui->im_ambient_image,
         &viewer_image::send_viewer_image_ambient_img},
        {qiv::image_kind::depth, auto_norm_depth, grey_mode_depth, hist_mode_depth, min_val_depth,
         max_val_depth, echo_depth, depth_img, depth_raw, ui->im_depth_image,
         &viewer_image::send_viewer_image_depth_img},
        {qiv::image_kind::intensity, auto_norm_intensity, grey_mode_intensity, hist_mode_intensity,
         min_val_intensity, max_val_intensity, echo_intensity, intensity_img, intensity_raw,
         ui->im_intensity_image, &viewer_image::send_viewer_image_intensity_img},
    };
    for (int n = 0; n < 3; ++n) {
        kind_slot& k = kinds[n];
        const cv::Mat raw = qiv::wrap_raw_image(scene, k.kind, k.echo);
        if (raw.empty()) continue;  // kind absent or unusable: keep the last picture
        // The settings are copied into a local struct because make_picture may change max_val in
        // it.
        qiv::image_settings s;
        s.auto_norm = k.auto_norm;
        s.grey_mode = k.grey;
        s.hist_mode = k.hist;
        s.min_val = k.min_val;
        s.max_val = k.max_val;
        qiv::colour_scale scale;
        const cv::Mat picture = qiv::make_picture(raw, k.kind, s, &scale);
        k.max_val = s.max_val;  // keeps the repair of an empty user range
        // The emitted picture is shared with the point-cloud viewer: it gets a
        // fresh buffer every frame and is never written again; the stored copy
        // for snapshots is separate.
        picture.copyTo(k.stored);
        raw.copyTo(k.raw_copy);  // the frame's buffers do not outlive this call
        show_picture(picture, k.label);
        // Hidden large windows are not redrawn; show_large draws the stored picture when they open
        // again.
        if (windows[n] && windows[n]->isVisible()) show_picture(picture, windows[n]->picture());
        // Rewrites the caption so the hover read-out shows the new frame's raw value under a
        // cursor that has not moved.
        if (hover[n].inside) update_caption(n);
        // Emits the kind's own signal through the member pointer bound in kinds.
        emit(this->*k.signal)(picture);
        // The scale is emitted once for each kind that has a picture, so up to three times per
        // frame.
        emit send_viewer_image_scale(scale);
    }
}

void viewer_image::get_viewer_playmode_capture(QString dir) {
    // A null path does nothing and writes no file.
    if (dir.isNull()) return;
    struct item {
        const cv::Mat& picture;
        QString suffix;
    };
    const item items[3] = {{intensity_img, QStringLiteral("_intensity.png")},
                           {depth_img, QStringLiteral("_depth.png")},
                           {ambient_img, QStringLiteral("_ambient.png")}};
    // Round-trip through the local 8-bit encoding, as every file name of the
    // snapshot is built.
    const QString base = QString::fromLocal8Bit(dir.toLocal8Bit());
    QStringList missing;
    QStringList written;
    bool any_picture = false;
    // The files are tried in the order intensity, depth, ambient. A kind without a picture is
    // listed as missing, and a failed write is listed with another reason.
    for (const auto& it : items) {
        const QString path = base + it.suffix;
        if (it.picture.empty()) {
            missing << tr("%1 (no picture yet)").arg(path);
            continue;
        }
        any_picture = true;
        if (write_picture_png(it.picture, path))
            written << path;
        else
            missing << tr("%1 (cannot write)").arg(path);
    }
    // Only the files that were actually written go into the log line.
    if (!written.isEmpty()) emit send_viewer_log(capture_log_line(written));
    // With no picture at all no frame has been shown; the point-cloud viewer
    // reports that case for the whole snapshot.
    if (!missing.isEmpty() && any_picture && show_warning)
        show_warning(tr("Warning"), tr("Not written:\n%1").arg(missing.join('\n')));
}
