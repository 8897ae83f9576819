// Meta-type declarations for the values that travel through queued
// signal/slot connections between the device thread and the viewers:
// one device frame, one colour picture and how its colours read back. Include this header wherever such
// a signal or slot is declared, so the declaration exists exactly once.
#pragma once

#include <QMetaType>
#include <opencv2/core/mat.hpp>

#include "LidarZQ.h"
#include "image_convert.h"

Q_DECLARE_METATYPE(NAVRIX::LidarZQ::scene_t)
Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(qiv::colour_scale)

// Registers the types under their written names ("NAVRIX::LidarZQ::scene_t",
// "cv::Mat", "qiv::colour_scale") for queued connections and QSignalSpy. Safe to call repeatedly.
void qiv_register_viewer_metatypes();
