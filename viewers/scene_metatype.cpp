/*
 * Registers the three viewer meta-types under their written names.
 */
#include "scene_metatype.h"

void qiv_register_viewer_metatypes() {
    qRegisterMetaType<NAVRIX::LidarZQ::scene_t>("NAVRIX::LidarZQ::scene_t");
    qRegisterMetaType<cv::Mat>("cv::Mat");
    qRegisterMetaType<qiv::colour_scale>("qiv::colour_scale");
}
