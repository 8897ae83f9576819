// The picture strip above the 3-D view in one window, wired as the main
// window wires them: the strip's pictures and their colour scales reach the
// 3-D view at once.
#pragma once

#include <QVBoxLayout>
#include <QWidget>

#include "viewer_image.h"
#include "viewer_pointcloud.h"

struct viewer_pair {
    QWidget window;
    viewer_image* strip = new viewer_image;
    viewer_pointcloud* view = new viewer_pointcloud;

    viewer_pair() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(strip);
        layout->addWidget(view, 1);
        QObject::connect(strip, &viewer_image::send_viewer_image_ambient_img, view,
                         &viewer_pointcloud::get_viewer_image_ambient_img);
        QObject::connect(strip, &viewer_image::send_viewer_image_depth_img, view,
                         &viewer_pointcloud::get_viewer_image_depth_img);
        QObject::connect(strip, &viewer_image::send_viewer_image_intensity_img, view,
                         &viewer_pointcloud::get_viewer_image_intensity_img);
        QObject::connect(strip, &viewer_image::send_viewer_image_scale, view,
                         &viewer_pointcloud::get_viewer_image_scale);
        window.resize(1100, 800);
    }
};
