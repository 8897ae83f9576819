// Recording of the live stream and playback of data files: not built yet.
// Every operation reports failure honestly until it is.
#include "lidarzq_impl.h"

namespace NAVRIX {

bool LidarZQ::record_start(std::string) { return false; }
void LidarZQ::record_stop() {}
bool LidarZQ::play_start(std::string) { return false; }
bool LidarZQ::get_file_size(uint64_t&) { return false; }
bool LidarZQ::get_scene(scene_t&, int) { return false; }
void LidarZQ::play_stop() {}

}  // namespace NAVRIX
