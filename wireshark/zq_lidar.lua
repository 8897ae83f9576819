-- Wireshark / tshark dissector for the ZQ protocol of RI-R lidars (QIV Studio).
--
--   zq     UDP: frame data packets, calibration packets, discovery request
--          ("ZQXIPREQ") and discovery answer
--   zqctl  TCP: control messages (HELLO, GET_CALIBRATION, RUN, ..., the
--          firmware upload FW_BEGIN / FW_DATA / FW_END / FW_ABORT, EVENT texts)
--
-- Found by content on any port (heuristics) and by default on TCP 2000 and UDP
-- 2001 / 2002. The byte layouts are those of docs/protocol.md and
-- docs/discovery-and-firmware.md in the QIV Studio sources. Installed by the
-- qiv-studio package into Wireshark's global Lua plugin folder; to try it
-- without installing: tshark -X lua_script:zq_lidar.lua -r capture.pcapng
--
-- Filter fields: zq.type, zq.frame_id, zq.packet_index, zq.packet_count,
-- zq.calib_id, zq.disc.serial, zqctl.type, zqctl.status, zqctl.seq, ...

local zq = Proto("zq", "ZQ Lidar Data")
local zqctl = Proto("zqctl", "ZQ Lidar Control")

-- ---- UDP -----------------------------------------------------------------------

local udp_types = { [0x10] = "Frame data", [0x11] = "Calibration", [0x12] = "Discovery answer" }

local f = zq.fields
f.magic = ProtoField.string("zq.magic", "Magic")
f.version = ProtoField.uint8("zq.version", "Version")
f.type = ProtoField.uint8("zq.type", "Type", base.HEX, udp_types)
-- frame data (0x10)
f.frame_id = ProtoField.uint64("zq.frame_id", "Frame id")
f.start_ns = ProtoField.uint64("zq.start_ns", "Exposure start [ns since the epoch]")
f.start = ProtoField.absolute_time("zq.start", "Exposure start", base.UTC)
f.duration_ns = ProtoField.uint32("zq.duration_ns", "Exposure length [ns]")
f.calib_id = ProtoField.uint32("zq.calib_id", "Calibration id", base.HEX)
f.rows = ProtoField.uint16("zq.rows", "Rows")
f.cols = ProtoField.uint16("zq.cols", "Columns")
f.ambient_cols = ProtoField.uint16("zq.ambient_cols", "Ambient columns")
f.echo_count = ProtoField.uint8("zq.echo_count", "Echoes")
f.flags = ProtoField.uint8("zq.flags", "Content flags", base.HEX)
f.flag_ambient = ProtoField.bool("zq.flags.ambient", "Ambient image", 8, nil, 0x01)
f.flag_depth = ProtoField.bool("zq.flags.depth", "Depth images", 8, nil, 0x02)
f.flag_intensity = ProtoField.bool("zq.flags.intensity", "Intensity images", 8, nil, 0x04)
f.flag_completed = ProtoField.bool("zq.flags.depth_completed", "Depth completed", 8, nil, 0x08)
f.flag_multi = ProtoField.bool("zq.flags.multi_echo", "Multi-echo mode", 8, nil, 0x10)
f.payload_size = ProtoField.uint32("zq.payload_size", "Frame payload size")
f.packet_index = ProtoField.uint16("zq.packet_index", "Packet index")
f.packet_count = ProtoField.uint16("zq.packet_count", "Packet count")
f.chunk_size = ProtoField.uint16("zq.chunk_size", "Chunk size")
f.reserved = ProtoField.uint16("zq.reserved", "Reserved")
f.data_offset = ProtoField.uint32("zq.data_offset", "Offset in the frame payload")
f.data = ProtoField.bytes("zq.data", "Data")
-- calibration (0x11)
f.blob_size = ProtoField.uint32("zq.cal.blob_size", "Calibration blob size")
f.segment_index = ProtoField.uint16("zq.cal.segment_index", "Segment index")
f.segment_count = ProtoField.uint16("zq.cal.segment_count", "Segment count")
-- discovery
f.request = ProtoField.string("zq.disc.request", "Discovery request")
f.mac = ProtoField.ether("zq.disc.mac", "MAC address")
f.gateway = ProtoField.ipv4("zq.disc.gateway", "Gateway")
f.netmask = ProtoField.ipv4("zq.disc.netmask", "Netmask")
f.device_ip = ProtoField.ipv4("zq.disc.device_ip", "Device address")
f.host_ip = ProtoField.ipv4("zq.disc.host_ip", "Host address (streams to)")
f.device_port = ProtoField.uint16("zq.disc.device_port", "Device control port")
f.host_port = ProtoField.uint16("zq.disc.host_port", "Host port (streams to)")
f.serial = ProtoField.string("zq.disc.serial", "Serial number")

local e_length = ProtoExpert.new("zq.length", "Length does not agree with the header", expert.group.MALFORMED,
    expert.severity.WARN)
zq.experts = { e_length }

local FRAME_HEADER, CAL_HEADER, DISC_ANSWER = 48, 20, 48

local function add_flags(tree, r)
    local t = tree:add(f.flags, r)
    t:add(f.flag_ambient, r)
    t:add(f.flag_depth, r)
    t:add(f.flag_intensity, r)
    t:add(f.flag_completed, r)
    t:add(f.flag_multi, r)
end

local function ns_time(ns)  -- UInt64 ns since the epoch -> NSTime
    local secs = (ns / 1000000000):tonumber()
    local nsec = (ns % 1000000000):tonumber()
    return NSTime.new(secs, nsec)
end

local function dissect_frame(tvb, pinfo, t)
    local id = tvb(4, 8):le_uint64()
    t:add_le(f.frame_id, tvb(4, 8))
    t:add_le(f.start_ns, tvb(12, 8))
    t:add(f.start, tvb(12, 8), ns_time(tvb(12, 8):le_uint64())):set_generated()
    t:add_le(f.duration_ns, tvb(20, 4))
    t:add_le(f.calib_id, tvb(24, 4))
    t:add_le(f.rows, tvb(28, 2))
    t:add_le(f.cols, tvb(30, 2))
    t:add_le(f.ambient_cols, tvb(32, 2))
    t:add_le(f.echo_count, tvb(34, 1))
    add_flags(t, tvb(35, 1))
    local payload = tvb(36, 4):le_uint()
    local index, count, chunk = tvb(40, 2):le_uint(), tvb(42, 2):le_uint(), tvb(44, 2):le_uint()
    t:add_le(f.payload_size, tvb(36, 4))
    t:add_le(f.packet_index, tvb(40, 2))
    t:add_le(f.packet_count, tvb(42, 2))
    t:add_le(f.chunk_size, tvb(44, 2))
    t:add_le(f.reserved, tvb(46, 2))
    local n = tvb:len() - FRAME_HEADER
    t:add(f.data_offset, index * chunk):set_generated()
    if n > 0 then t:add(f.data, tvb(FRAME_HEADER, n)) end
    local want = math.min(chunk, math.max(payload - index * chunk, 0))
    if n ~= want then t:add_proto_expert_info(e_length, "data length " .. n .. ", the header calls for " .. want) end
    pinfo.cols.info = string.format("Frame %s, packet %d of %d", tostring(id), index, count)
end

local function dissect_calibration(tvb, pinfo, t)
    t:add_le(f.calib_id, tvb(4, 4))
    t:add_le(f.blob_size, tvb(8, 4))
    t:add_le(f.segment_index, tvb(12, 2))
    t:add_le(f.segment_count, tvb(14, 2))
    t:add_le(f.chunk_size, tvb(16, 2))
    t:add_le(f.reserved, tvb(18, 2))
    local n = tvb:len() - CAL_HEADER
    if n > 0 then t:add(f.data, tvb(CAL_HEADER, n)) end
    pinfo.cols.info = string.format("Calibration 0x%08x, segment %d of %d", tvb(4, 4):le_uint(),
        tvb(12, 2):le_uint(), tvb(14, 2):le_uint())
end

local function dissect_answer(tvb, pinfo, t)
    t:add(f.mac, tvb(4, 6))
    t:add(f.gateway, tvb(10, 4))
    t:add(f.netmask, tvb(14, 4))
    t:add(f.device_ip, tvb(18, 4))
    t:add(f.host_ip, tvb(22, 4))
    t:add_le(f.device_port, tvb(26, 2))
    t:add_le(f.host_port, tvb(28, 2))
    t:add_le(f.reserved, tvb(30, 2))
    local serial = tvb(32, 16):string():gsub("\0.*$", "")  -- NUL-padded, or all 16 characters
    t:add(f.serial, tvb(32, 16), serial)
    pinfo.cols.info = string.format("Discovery answer: %s at %s:%d", serial, tostring(tvb(18, 4):ipv4()),
        tvb(26, 2):le_uint())
end

-- What a datagram is, from its first bytes and its length; nil: not ours.
local function udp_kind(tvb)
    local n = tvb:len()
    if n == 8 and tvb(0, 8):string() == "ZQXIPREQ" then return "request" end
    if n < 4 or tvb(0, 1):uint() ~= 0x5A or tvb(1, 1):uint() ~= 0x51 or tvb(2, 1):uint() ~= 1 then return nil end
    local t = tvb(3, 1):uint()
    if t == 0x10 and n >= FRAME_HEADER then return "frame" end
    if t == 0x11 and n >= CAL_HEADER then return "calibration" end
    if t == 0x12 and n == DISC_ANSWER then return "answer" end
    return nil
end

function zq.dissector(tvb, pinfo, tree)
    local kind = udp_kind(tvb)
    if not kind then return 0 end
    pinfo.cols.protocol = "ZQ"
    local t = tree:add(zq, tvb())
    if kind == "request" then
        t:add(f.request, tvb(0, 8))
        pinfo.cols.info = "Discovery request"
        return tvb:len()
    end
    t:add(f.magic, tvb(0, 2))
    t:add(f.version, tvb(2, 1))
    t:add(f.type, tvb(3, 1))
    if kind == "frame" then dissect_frame(tvb, pinfo, t)
    elseif kind == "calibration" then dissect_calibration(tvb, pinfo, t)
    else dissect_answer(tvb, pinfo, t) end
    return tvb:len()
end

local function zq_heuristic(tvb, pinfo, tree)
    if not udp_kind(tvb) then return false end
    zq.dissector(tvb, pinfo, tree)
    return true
end

-- ---- TCP control messages ----------------------------------------------------------

local msg_types = {
    [0x01] = "HELLO", [0x02] = "GET_CALIBRATION", [0x03] = "RUN", [0x04] = "STOP", [0x05] = "SET_CONFIG",
    [0x06] = "WRITE_MEMORY", [0x07] = "READ_MEMORY", [0x08] = "CAPTURE", [0x09] = "PING", [0x0A] = "BYE",
    [0x0B] = "GET_STATUS", [0x20] = "FW_BEGIN", [0x21] = "FW_DATA", [0x22] = "FW_END", [0x23] = "FW_ABORT",
    [0x40] = "EVENT",
}
local statuses = {
    [0] = "Ok", [1] = "BadRequest", [2] = "Busy", [3] = "InvalidState", [4] = "InvalidValue",
    [5] = "StorageError", [6] = "Unsupported", [7] = "Internal",
}
local CTL_HEADER = 16

local c = zqctl.fields
c.magic = ProtoField.string("zqctl.magic", "Magic")
c.version = ProtoField.uint8("zqctl.version", "Version")
c.type = ProtoField.uint8("zqctl.type", "Message type", base.HEX, msg_types, 0x7F)
c.reply = ProtoField.bool("zqctl.reply", "Reply", 8, nil, 0x80)
c.status = ProtoField.uint8("zqctl.status", "Status", base.DEC, statuses)
c.reserved = ProtoField.uint8("zqctl.reserved", "Reserved")
c.seq = ProtoField.uint32("zqctl.seq", "Sequence number")
c.body_size = ProtoField.uint32("zqctl.body_size", "Body size")
c.body = ProtoField.bytes("zqctl.body", "Body")
c.text = ProtoField.string("zqctl.text", "Text")
-- calibration blob (GET_CALIBRATION reply)
c.cal_magic = ProtoField.string("zqctl.cal.magic", "Calibration magic")
c.cal_id = ProtoField.uint32("zqctl.cal.calib_id", "Calibration id", base.HEX)
c.cal_rows = ProtoField.uint16("zqctl.cal.rows", "Rows")
c.cal_cols = ProtoField.uint16("zqctl.cal.cols", "Columns")
c.cal_elevation = ProtoField.float("zqctl.cal.elevation", "Elevation [deg]")
c.cal_offset = ProtoField.float("zqctl.cal.azimuth_offset", "Azimuth offset [deg]")
c.cal_azimuth = ProtoField.float("zqctl.cal.azimuth", "Azimuth [deg]")
c.cal_crc = ProtoField.uint32("zqctl.cal.crc", "CRC-32", base.HEX)
-- firmware upload
c.fw_size = ProtoField.uint32("zqctl.fw.image_size", "Image size")
c.fw_crc = ProtoField.uint32("zqctl.fw.image_crc", "Image CRC-32", base.HEX)
c.fw_block = ProtoField.uint32("zqctl.fw.block_size", "Block size")
c.fw_offset = ProtoField.uint32("zqctl.fw.offset", "Offset")
c.fw_data = ProtoField.bytes("zqctl.fw.data", "Image bytes")
c.fw_magic = ProtoField.string("zqctl.fw.magic", "Image magic")
c.fw_format = ProtoField.uint8("zqctl.fw.format", "Image format version")
c.fw_rev = ProtoField.uint8("zqctl.fw.revision", "Hardware revision")
c.fw_stamp = ProtoField.string("zqctl.fw.stamp", "Build stamp")
c.fw_length = ProtoField.uint32("zqctl.fw.payload_length", "Payload length")
c.fw_payload_crc = ProtoField.uint32("zqctl.fw.payload_crc", "Payload CRC-32", base.HEX)
c.fw_header_crc = ProtoField.uint32("zqctl.fw.header_crc", "Header CRC-32", base.HEX)

local json = Dissector.get("json")

local function dissect_calibration_blob(body, t)
    if body:len() < 20 or body(0, 4):string() ~= "ZQCB" then return false end
    local rows, cols = body(8, 2):le_uint(), body(10, 2):le_uint()
    if body:len() ~= 20 + 8 * rows + 4 * cols then return false end
    local b = t:add(body, "Calibration blob")
    b:add(c.cal_magic, body(0, 4))
    b:add_le(c.cal_id, body(4, 4))
    b:add_le(c.cal_rows, body(8, 2))
    b:add_le(c.cal_cols, body(10, 2))
    local at = 16
    for _, v in ipairs({ { c.cal_elevation, rows, "Row elevations" }, { c.cal_offset, rows, "Row azimuth offsets" },
        { c.cal_azimuth, cols, "Column azimuths" } }) do
        local s = b:add(body(at, 4 * v[2]), string.format("%s (%d)", v[3], v[2]))
        for i = 0, v[2] - 1 do s:add_le(v[1], body(at + 4 * i, 4)) end
        at = at + 4 * v[2]
    end
    b:add_le(c.cal_crc, body(at, 4))
    return true
end

local function dissect_firmware_image_header(data, t)
    if data:len() < 36 or data(0, 4):string() ~= "ZQFW" then return end
    local h = t:add(data(0, 36), "Firmware image header")
    h:add(c.fw_magic, data(0, 4))
    h:add(c.fw_format, data(4, 1))
    h:add(c.fw_rev, data(5, 1))
    h:add(c.fw_stamp, data(8, 14))
    h:add_le(c.fw_length, data(24, 4))
    h:add_le(c.fw_payload_crc, data(28, 4))
    h:add_le(c.fw_header_crc, data(32, 4))
end

local function dissect_control(tvb, pinfo, tree)
    local n = tvb:len()
    local raw_type, status = tvb(5, 1):uint(), tvb(6, 1):uint()
    local base_type, reply = bit.band(raw_type, 0x7F), bit.band(raw_type, 0x80) ~= 0
    local size = tvb(12, 4):le_uint()
    local name = msg_types[base_type] or string.format("type 0x%02x", base_type)
    pinfo.cols.protocol = "ZQCTL"
    local t = tree:add(zqctl, tvb(0, n))
    t:add(c.magic, tvb(0, 4))
    t:add(c.version, tvb(4, 1))
    t:add(c.type, tvb(5, 1))
    t:add(c.reply, tvb(5, 1))
    t:add(c.status, tvb(6, 1))
    t:add(c.reserved, tvb(7, 1))
    t:add_le(c.seq, tvb(8, 4))
    t:add_le(c.body_size, tvb(12, 4))
    local info
    if base_type == 0x40 then
        info = "EVENT"
    else
        info = name .. (reply and (" reply " .. (statuses[status] or tostring(status))) or " request") ..
            ", seq " .. tvb(8, 4):le_uint()
    end
    if size > 0 then
        local body = tvb(CTL_HEADER, size)
        local first = body(0, 1):uint()
        local is_json = first == 0x7B or first == 0x5B  -- '{' or '['
        if base_type == 0x40 or (reply and status ~= 0) then
            local text = body:string(ENC_UTF_8)
            t:add(c.text, body, text)
            info = info .. ": " .. text
        elseif base_type == 0x02 and reply then
            if not dissect_calibration_blob(body, t) then t:add(c.body, body) end
        elseif base_type == 0x20 and not reply and size >= 12 then
            t:add_le(c.fw_size, body(0, 4))
            t:add_le(c.fw_crc, body(4, 4))
            t:add_le(c.fw_block, body(8, 4))
            info = info .. string.format(", %d bytes", body(0, 4):le_uint())
        elseif base_type == 0x21 and not reply and size >= 4 then
            t:add_le(c.fw_offset, body(0, 4))
            if size > 4 then
                t:add(c.fw_data, body(4, size - 4))
                if body(0, 4):le_uint() == 0 then dissect_firmware_image_header(body(4, size - 4), t) end
            end
            info = info .. string.format(", offset %d, %d bytes", body(0, 4):le_uint(), size - 4)
        elseif is_json and json then
            t:add(c.body, body)
            json:call(body:tvb(), pinfo, t)
        else
            t:add(c.body, body)
        end
    end
    pinfo.cols.info = info
    return n
end

local function control_pdu_length(tvb, pinfo, offset)
    return CTL_HEADER + tvb(offset + 12, 4):le_uint()
end

local function looks_like_control(tvb)
    return tvb:len() >= 6 and tvb(0, 4):string() == "ZQCT" and tvb(4, 1):uint() == 1
end

function zqctl.dissector(tvb, pinfo, tree)
    if tvb:len() < 4 then return 0 end
    dissect_tcp_pdus(tvb, tree, CTL_HEADER, control_pdu_length, dissect_control)
    return tvb:len()
end

local function zqctl_heuristic(tvb, pinfo, tree)
    if not looks_like_control(tvb) then return false end
    pinfo.conversation = zqctl  -- the rest of the connection, whatever its segments start with
    zqctl.dissector(tvb, pinfo, tree)
    return true
end

-- ---- registration ----------------------------------------------------------------------

DissectorTable.get("udp.port"):add(2001, zq)
DissectorTable.get("udp.port"):add(2002, zq)
DissectorTable.get("tcp.port"):add(2000, zqctl)
zq:register_heuristic("udp", zq_heuristic)
zqctl:register_heuristic("tcp", zqctl_heuristic)
