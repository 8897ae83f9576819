#include "viewer_pointcloud.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>
#include <QSurfaceFormat>
#include <cstdio>
#include <iostream>

#include <QVTKOpenGLNativeWidget.h>
#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkObject.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkSmartPointer.h>

#include <pcl/io/pcd_io.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "capture_log.h"
#include "cloud_build.h"
#include "grid_plan.h"
#include "ui_viewer_pointcloud.h"

struct viewer_pointcloud::Impl {
    vtkSmartPointer<vtkRenderer> renderer;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
};

namespace {

using rgb_handler = pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB>;

// Shows `c` under `id`: updates the existing actor in place, adds it the
// first time.
void show_cloud(pcl::visualization::PCLVisualizer& v, const viewer_pointcloud::cloud_type::Ptr& c,
                const std::string& id) {
    const rgb_handler colours(c);
    if (v.contains(id))
        v.updatePointCloud<pcl::PointXYZRGB>(c, colours, id);
    else
        v.addPointCloud<pcl::PointXYZRGB>(c, colours, id, 0);
}

std::string local8(const QString& s) { return s.toLocal8Bit().toStdString(); }

// Writes through a temporary file beside the target and renames it into
// place, so a failed write never leaves a partial file under the final name.
template <typename Writer>
bool write_replacing(const std::string& path, Writer&& writer, std::string* error) {
    const std::string part = path + ".part";
    try {
        if (!writer(part)) {
            std::remove(part.c_str());
            if (error) *error = "write failed";
            return false;
        }
    } catch (const std::exception& e) {
        std::remove(part.c_str());
        if (error) *error = e.what();
        return false;
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        if (error) *error = "cannot rename into place";
        return false;
    }
    return true;
}

}  // namespace

void viewer_pointcloud::prepare_surface_format() {
    QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
}

viewer_pointcloud::viewer_pointcloud(QWidget* parent) : QWidget(parent), ui(nullptr), d(new Impl) {
    qiv_register_viewer_metatypes();
    // The visualizer draws into a render window that the Qt widget owns the
    // GL context of; it gets no interactor of its own.
    d->renderer = vtkSmartPointer<vtkRenderer>::New();
    d->window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    d->window->AddRenderer(d->renderer);
    viewer.reset(new pcl::visualization::PCLVisualizer(d->renderer, d->window, "pclviz_", false));

    setAttribute(Qt::WA_DeleteOnClose);
    vtkObject::GlobalWarningDisplayOff();

    ui = new Ui::viewer_pointcloud;
    ui->setupUi(this);

    cloud.reset(new cloud_type);
    cloud->width = 0;
    cloud->height = 0;
    load_cloud.reset(new cloud_type);
    load_cloud->width = 0;
    load_cloud->height = 0;

    ui->qvtkWidget->setMinimumSize(640, 480);
    ui->qvtkWidget->setRenderWindow(viewer->getRenderWindow());
    ui->qvtkWidget->setBackgroundRole(QPalette::Light);
    ui->qvtkWidget->update();

    viewer->setupInteractor(ui->qvtkWidget->interactor(), ui->qvtkWidget->renderWindow());
    viewer->setShowFPS(false);
    viewer->initCameraParameters();
    viewer->setCameraPosition(-1, 0, 0, 0, 0, 0, 0, 0, 1);

    show_critical = [this](const QString& title, const QString& text) {
        QMessageBox::critical(this, title, text, QMessageBox::Ok);
    };
    show_warning = [this](const QString& title, const QString& text) {
        QMessageBox::warning(this, title, text, QMessageBox::Ok);
    };
}

viewer_pointcloud::~viewer_pointcloud() {
    delete ui;
}

void viewer_pointcloud::render_now() {
    ui->qvtkWidget->renderWindow()->Render();
}

void viewer_pointcloud::updatePointCloud(const NAVRIX::LidarZQ::scene_t& scene) {
    try {
        qiv::cloud_settings s;
        s.point_color = point_color;
        s.min_distance = min_distance;
        s.max_distance = max_distance;
        s.enable1 = echo_enable.enable1;
        s.enable2 = echo_enable.enable2;
        qiv::cloud_pictures pictures;
        pictures.ambient = ambient_color_image;
        pictures.depth = depth_color_image;
        pictures.intensity = intensity_color_image;
        qiv::build_cloud(scene, s, pictures, *cloud);

        show_cloud(*viewer, cloud, "cloud");

        pcl::visualization::Camera camera;
        viewer->getCameraParameters(camera);
        viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera()->SetParallelProjection(
            orthogonal ? 1 : 0);
        viewer->setCameraParameters(camera);

        setAxisView();

        viewer->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE,
                                                 point_size, "cloud");
        viewer->spinOnce(1, false);
        // With VTK 9's Qt widget a repaint only shows the last image again:
        // rendering the window is what draws the new frame (once).
        render_now();
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
}

void viewer_pointcloud::get_viewer_pointcloud(int color, std::vector<double>& val, bool enable) {
    point_color = color;
    if (val.size() == 3) {
        point_size = val[0];
        max_distance = val[1];
        min_distance = val[2];
    }
    orthogonal = enable;
}

void viewer_pointcloud::get_viewer_pointcloud_echo(bool enable1, bool enable2, bool enable3, bool enable4) {
    echo_enable.enable1 = enable1;
    echo_enable.enable2 = enable2;
    echo_enable.enable3 = enable3;
    echo_enable.enable4 = enable4;
}

// ---- grid and camera presets -------------------------------------------------

void viewer_pointcloud::get_main_grid_setting(std::vector<double>& setting, bool enable) {
    if (setting.size() >= 3) {
        grid_size = setting[0];
        grid_max_distance = setting[1];
        grid_font_size = setting[2];
    }
    if (enable) {
        if (!grid_ids_cartesian.empty()) eraseGrid(viewer.get(), grid_ids_cartesian);
        setGrid_cartesian(viewer.get());
        if (!grid_ids_polar.empty()) eraseGrid(viewer.get(), grid_ids_polar);
        setGrid_polar(viewer.get());
    } else {
        eraseGrid(viewer.get(), grid_ids_cartesian);
        eraseGrid(viewer.get(), grid_ids_polar);
    }
    viewer->spinOnce(1, false);
    render_now();
}

void viewer_pointcloud::setGrid_cartesian(pcl::visualization::PCLVisualizer* view) {
    if (!view) return;
    for (const auto& s : qiv::plan_cartesian_grid(grid_size, grid_max_distance)) {
        grid_ids_cartesian.push_back(s.id);
        const pcl::PointXYZ a(static_cast<float>(s.a[0]), static_cast<float>(s.a[1]),
                              static_cast<float>(s.a[2]));
        if (s.kind == qiv::grid_shape::text) {
            view->addText3D(s.id, a, grid_font_size, 1.0, 1.0, 1.0, s.id, 0);
        } else {
            const pcl::PointXYZ b(static_cast<float>(s.b[0]), static_cast<float>(s.b[1]),
                                  static_cast<float>(s.b[2]));
            view->addLine(a, b, 0.5, 0.5, 0.5, s.id, 0);
            view->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_LINE_WIDTH, 1, s.id, 0);
        }
    }
}

void viewer_pointcloud::setGrid_polar(pcl::visualization::PCLVisualizer* view) {
    if (!view) return;
    for (const auto& s : qiv::plan_polar_grid(grid_size, grid_max_distance, horizontal_fov)) {
        grid_ids_polar.push_back(s.id);
        const pcl::PointXYZ a(static_cast<float>(s.a[0]), static_cast<float>(s.a[1]),
                              static_cast<float>(s.a[2]));
        const pcl::PointXYZ b(static_cast<float>(s.b[0]), static_cast<float>(s.b[1]),
                              static_cast<float>(s.b[2]));
        view->addLine(a, b, 0.5, 0.5, 0.5, s.id, 0);
        view->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_LINE_WIDTH, 1, s.id, 0);
    }
}

void viewer_pointcloud::eraseGrid(pcl::visualization::PCLVisualizer* view,
                                  std::vector<std::string>& temp_grid_id) {
    if (view)
        for (const auto& id : temp_grid_id) view->removeShape(id, 0);
    temp_grid_id.clear();
}

void viewer_pointcloud::setAxisView() {
    pcl::visualization::Camera camera;
    viewer->getCameraParameters(camera);
    const double h = std::sqrt(camera.pos[0] * camera.pos[0] + camera.pos[1] * camera.pos[1] +
                               camera.pos[2] * camera.pos[2]);
    auto place = [&](double px, double py, double pz, double ux, double uy, double uz) {
        camera.pos[0] = px;
        camera.pos[1] = py;
        camera.pos[2] = pz;
        camera.view[0] = ux;
        camera.view[1] = uy;
        camera.view[2] = uz;
        camera.focal[0] = 0.0;
        camera.focal[1] = 0.0;
    };
    if (xy_axis_request) {
        xy_axis_request = false;
        place(0, 0, h, 1, 0, 0);
    } else if (yz_axis_request) {
        yz_axis_request = false;
        place(-h, 0, 0, 0, 0, 1);
    } else if (zx_axis_request) {
        zx_axis_request = false;
        place(0, -h, 0, 0, 0, 1);
    }
    viewer->setCameraParameters(camera);
}

// ---- files ---------------------------------------------------------------------

bool viewer_pointcloud::write_pcd(const QString& path) {
    std::string error;
    const bool ok = write_replacing(
        local8(path),
        [this](const std::string& p) {
            pcl::PCDWriter writer;
            return writer.writeASCII<pcl::PointXYZRGB>(p, *cloud, 8) == 0;
        },
        &error);
    if (!ok) std::cout << "pcd write: " << error << std::endl;
    return ok;
}

void viewer_pointcloud::get_viewer_playmode_capture(QString dir) {
    if (dir.isNull()) return;
    const QString pcd = dir + QStringLiteral(".pcd");
    const QString png = dir + QStringLiteral("_pointcloud.png");
    if (cloud->empty()) {
        if (show_warning)
            show_warning(tr("Warning"),
                         tr("There is no point cloud to capture (no frame shown yet, or no echo enabled).\n"
                            "Not written:\n%1\n%2")
                             .arg(pcd, png));
        return;
    }
    QStringList missing;
    if (!write_pcd(pcd)) missing << pcd;
    render_now();
    const bool shot = write_replacing(
        local8(png),
        [this](const std::string& p) {
            viewer->saveScreenshot(p);
            return QFileInfo(QString::fromLocal8Bit(p.c_str())).size() > 0;
        },
        nullptr);
    if (!shot) missing << png;
    QStringList written;
    for (const QString& f : {pcd, png})
        if (!missing.contains(f)) written << f;
    if (!written.isEmpty()) emit send_viewer_log(capture_log_line(written));
    if (!missing.isEmpty() && show_warning)
        show_warning(tr("Warning"), tr("Not written:\n%1").arg(missing.join('\n')));
}

void viewer_pointcloud::get_menu_save_pcd(QString dir) {
    if (dir.isNull() || cloud->empty()) return;
    if (!write_pcd(dir) && show_warning) show_warning(tr("Warning"), tr("Not written:\n%1").arg(dir));
}

void viewer_pointcloud::get_menu_load_pcd(QString dir) {
    if (dir.isNull()) return;
    auto loaded = std::make_shared<cloud_type>();
    int rc = -1;
    try {
        pcl::PCDReader reader;
        // The reader crashes on a header without fields (a damaged or
        // truncated file): check the header before reading the body.
        pcl::PCLPointCloud2 header;
        Eigen::Vector4f origin;
        Eigen::Quaternionf orientation;
        int version = 0, data_type = 0;
        unsigned int data_idx = 0;
        rc = reader.readHeader(local8(dir), header, origin, orientation, version, data_type, data_idx);
        if (rc >= 0 && (header.fields.empty() || header.point_step == 0)) rc = -1;
        if (rc >= 0) rc = reader.read(local8(dir), *loaded);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        rc = -1;
    }
    if (rc < 0) {
        if (show_critical) show_critical(tr("Warning"), tr("Can't open pcd file."));
        return;
    }
    for (auto& p : loaded->points) {
        p.r = 255;
        p.g = 0;
        p.b = 0;
    }
    load_cloud = loaded;
    show_cloud(*viewer, load_cloud, "cloud2");
    // Show it now rather than with the next frame: a paused view would
    // otherwise not change.
    render_now();
}
