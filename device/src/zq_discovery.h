// Device discovery: the request and answer codec, this host's broadcast
// addresses, and the UDP channel that sends requests and collects answers.
#pragma once

#include "zq_discovery_channel.h"
#include "zq_discovery_codec.h"
#include "zq_interfaces.h"
