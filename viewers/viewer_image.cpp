#include "viewer_image.h"

#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture_log.h"
#include "image_convert.h"
#include "ui_viewer_image.h"

namespace {

// Encodes an RGB picture as PNG (blue-green-red order for the encoder) and
// writes it in one piece: the file either appears whole or not at all.
bool write_picture_png(const cv::Mat& rgb, const QString& path) {
    try {
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> png;
        if (!cv::imencode(".png", bgr, png)) return false;
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        const auto n = static_cast<qint64>(png.size());
        if (f.write(reinterpret_cast<const char*>(png.data()), n) != n) {
            f.cancelWriting();
            return false;
        }
        return f.commit();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

viewer_image::viewer_image(QWidget* parent) : QWidget(parent), ui(new Ui::viewer_image) {
    qiv_register_viewer_metatypes();
    ui->setupUi(this);
    show_warning = [this](const QString& title, const QString& text) {
        QMessageBox::warning(this, title, text, QMessageBox::Ok);
    };
}

viewer_image::~viewer_image() { delete ui; }

void viewer_image::show_picture(const cv::Mat& picture, QLabel* label) {
    const QImage image(picture.data, picture.cols, picture.rows, static_cast<int>(picture.step),
                       QImage::Format_RGB888);
    // fromImage copies the pixels, so the picture may be released afterwards.
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::IgnoreAspectRatio,
                                                      Qt::FastTransformation));
}

void viewer_image::updateScene(const NAVRIX::LidarZQ::scene_t& scene) {
    struct kind_slot {
        qiv::image_kind kind;
        bool& auto_norm;
        bool& grey;
        bool& hist;
        double& min_val;
        double& max_val;
        int echo;
        cv::Mat& stored;
        QLabel* label;
        void (viewer_image::*signal)(cv::Mat);
    };
    kind_slot kinds[3] = {
        {qiv::image_kind::ambient, auto_norm_ambient, grey_mode_ambient, hist_mode_ambient,
         min_val_ambient, max_val_ambient, 0, ambient_img, ui->im_ambient_image,
         &viewer_image::send_viewer_image_ambient_img},
        {qiv::image_kind::depth, auto_norm_depth, grey_mode_depth, hist_mode_depth, min_val_depth,
         max_val_depth, echo_depth, depth_img, ui->im_depth_image,
         &viewer_image::send_viewer_image_depth_img},
        {qiv::image_kind::intensity, auto_norm_intensity, grey_mode_intensity, hist_mode_intensity,
         min_val_intensity, max_val_intensity, echo_intensity, intensity_img,
         ui->im_intensity_image, &viewer_image::send_viewer_image_intensity_img},
    };
    for (auto& k : kinds) {
        const cv::Mat raw = qiv::wrap_raw_image(scene, k.kind, k.echo);
        if (raw.empty()) continue;  // kind absent or unusable: keep the last picture
        qiv::image_settings s;
        s.auto_norm = k.auto_norm;
        s.grey_mode = k.grey;
        s.hist_mode = k.hist;
        s.min_val = k.min_val;
        s.max_val = k.max_val;
        const cv::Mat picture = qiv::make_picture(raw, k.kind, s);
        k.max_val = s.max_val;  // keeps the repair of an empty user range
        // The emitted picture is shared with the point-cloud viewer: it gets a
        // fresh buffer every frame and is never written again; the stored copy
        // for snapshots is separate.
        picture.copyTo(k.stored);
        show_picture(picture, k.label);
        emit(this->*k.signal)(picture);
    }
}

void viewer_image::get_viewer_playmode_capture(QString dir) {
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
    if (!written.isEmpty()) emit send_viewer_log(capture_log_line(written));
    // With no picture at all no frame has been shown; the point-cloud viewer
    // reports that case for the whole snapshot.
    if (!missing.isEmpty() && any_picture && show_warning)
        show_warning(tr("Warning"), tr("Not written:\n%1").arg(missing.join('\n')));
}
