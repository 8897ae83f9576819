// Wire format of the ZQ protocol, all of it: one include for code that
// speaks the whole protocol (the transport, the emulator, tests). Each part
// has its own header.
#pragma once

#include "zq_calibration.h"
#include "zq_control.h"
#include "zq_discovery_answer.h"
#include "zq_frame_packet.h"
#include "zq_wire_common.h"
