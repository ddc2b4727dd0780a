// The traffic stream's frame format, as the protocols name it; it lives
// with the segment's peers, which send and check the same frames.
#pragma once

#include "host/net/traffic_frame.h"

namespace vornix::protocols {

using net::build_traffic_frame;
using net::kMaxTrafficFrame;
using net::kTrafficEtherType;
using net::kTrafficHeader;
using net::MacAddress;
using net::parse_traffic_id;
using net::traffic_bytes_match;
using net::traffic_payload_byte;
using net::TrafficId;
using net::write_traffic_frame;

} // namespace vornix::protocols
