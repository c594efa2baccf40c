--[[
ELTA radar protocol, for Wireshark and tshark.

Every message is a 16-byte header (code, size, time, ser_num) and a body;
`size` counts the header, and at most 1500 body bytes follow.  All fields are
little-endian: each one is shown with its type, its unit where it has one,
and "LE".  On the TCP control connection messages follow each other in the
stream (they are reassembled across segments); on UDP each datagram holds
one message.

  Install:  cp elta.lua ~/.local/lib/wireshark/plugins/ (the package installs it
            in Wireshark's system-wide plug-in folder)
  tshark:   tshark -X lua_script:elta.lua -r capture.pcap -V
            tshark -X lua_script:elta.lua -r capture.pcap -Y elta.track -T fields \
                   -e elta.track.id_target -e elta.track.x_position -e elta.track.y_position

Preferences (Edit > Preferences > Protocols > ELTA, or tshark -o elta.NAME:VALUE):
  tcp_port  the radar's control port (20020); TCP on another port is still
            recognised by the header of its first message
  udp_port  a UDP port to decode as ELTA (0: none); other datagrams are
            recognised by their header: a known code, or another 0xCEF0xxxx
            code with a size of 16 or more (and sizes up to 65535)

A size out of range, a size that differs from the datagram, an unknown code, a
body shorter than its record or a report that claims more than 10 tracks is
reported as expert information, and the rest of the message is still decoded.
Each track says whether the radar plug-in acts on it ("valid") and, if not,
which rule it breaks, with the words the plug-in's events give its type,
confidence and target.
]]

-- With the dissector in a plug-in folder, a copy given with -X lua_script: as well cannot register
-- the protocol a second time: the copy that was loaded first is the one used.
local registered_new, elta = pcall(Proto, "elta", "ELTA radar protocol")
if not registered_new then
    if not tostring(elta):find("two protocols with the same", 1, true) then
        error(elta)
    end
    io.stderr:write("elta.lua: the ELTA dissector is already loaded; this copy is not used\n")
    return
end

local HEADER_SIZE = 16
local MAX_MSG_SIZE = 1516      -- header and the 1500-byte body union
local MAX_DATAGRAM = 1500
local TRACK_SIZE = 88
local MAX_TRACKS = 10
local REPORT_HEAD = 12         -- machine_id, crc, n_tracks before the tracks
local CODE_FAMILY = 0xCEF0     -- upper 16 bits of every code

local CODES = {
    [0xCEF00016] = "CONTROL",
    [0xCEF00007] = "RSP_SPS_ZONES",
    [0xCEF00010] = "TRACK_REQUEST",
    [0xCEF00015] = "BIT_REQUEST",
    [0xCEF00012] = "SHUTDOWN",
    [0xCEF00011] = "ACK",
    [0xCEF00018] = "DIGITAL_COMPASS_REQUEST",
    [0xCEF00003] = "SYS_STATUS",
    [0xCEF00001] = "RSP_DTCT_RPRT",
    [0xCEF00014] = "BIT_RESULTS",
    [0xCEF00020] = "DIGITAL_COMPASS_RESULTS",
    [0xCEF00008] = "TRACK_REPORT",
}

local DB_ACTIONS = { [0] = "NONE", [1] = "CREATE", [2] = "UPDATE", [3] = "DELETE" }
local TYPES = { [0] = "human", [1] = "unknown", [2] = "transport" }
local TRG_TYPES = { [0] = "unknown", [1] = "animal", [2] = "man", [3] = "vehicle" }

-- The words that the radar plug-in puts in its events.
local function type_word(v) return v == 0 and "HUMAN" or v == 2 and "TRANSPORT" or "UNKNOWN" end
local function confidence_word(v) return v == 0 and "TENTATIVE" or "CONFIRM" end
local function target_word(v)
    return v == 1 and "ANIMAL" or v == 2 and "MAN" or v == 3 and "VEHICLE" or "UNKNOWN"
end

--[[ Record layouts: body offset, field name, type, and optionally a unit and value names.
Types: u32, i32, f32, u16, i8 (a signed byte), text (fixed width, zero padded), u32x7. ]]
local CONTROL = {
    { 0, "time_h_sec", "u32" }, { 4, "time_l_sec", "u32" }, { 8, "dwell_mode", "u32" },
    { 12, "tx_switch", "u32" }, { 16, "wave_form", "u32" }, { 20, "scan_beam_bgn", "u32" },
    { 24, "scan_beam_end", "u32" }, { 28, "near_rng_start", "u32" }, { 32, "near_rng_end", "u32" },
    { 36, "far_rng_start", "u32" }, { 40, "far_rng_end", "u32" },
    { 44, "frequency_control_center", "u32" }, { 48, "frequency_control_table_index", "u32" },
    { 52, "frequency_control_sweep_mode", "u32" }, { 56, "frequency_spare", "u32" },
    { 60, "gps_enable", "u32" }, { 64, "milp_switch", "u32" }, { 68, "integ_flg", "u32" },
    { 72, "smc_ctrl", "u32" }, { 76, "hwc_reset", "u32" }, { 80, "in_port", "u32" },
    { 84, "inlocalDottedName", "text", width = 24 },
}
local CONTROL_SIZE = 108

local TRACK_REQUEST = { { 0, "reset", "u32" }, { 4, "db_refresh", "u32" } }
local TRACK_REQUEST_SIZE = 8

-- The system status and its acknowledgement share this record.
local STATUS = {
    { 0, "machine_id", "u32" }, { 4, "crc", "u32", hex = true }, { 8, "time_hi_sec", "u32" },
    { 12, "time_lo_sec", "u32" }, { 16, "gps_enable", "u32" }, { 20, "ack_req", "u32" },
    { 24, "rdp_state", "u32" }, { 28, "smc_ctrl", "u32" }, { 32, "tx_switch", "u32" },
    { 36, "dwell_mode", "u32" }, { 40, "wave_form", "u32" },
    { 44, "frequency_control_center", "u32" }, { 48, "frequency_control_table_index", "u32" },
    { 52, "frequency_control_sweep_mode", "u32" }, { 56, "frequency_spare", "u32" },
    { 60, "scan_beam_bgn", "u32" }, { 64, "scan_beam_end", "u32" }, { 68, "fail_found", "u32" },
    { 72, "sw_version", "text", width = 24 },
}
local STATUS_SIZE = 96

local REPORT = { { 0, "machine_id", "u32" }, { 4, "crc", "u32", hex = true }, { 8, "n_tracks", "u32" } }
local REPORT_SIZE = REPORT_HEAD + TRACK_SIZE * MAX_TRACKS  -- 892

local TRACK = {
    { 0, "id_target", "u32" }, { 4, "creation_time", "u32", unit = "s" }, { 8, "time", "u32", unit = "s" },
    { 12, "x_position", "f32", unit = "m" }, { 16, "y_position", "f32", unit = "m" },
    { 20, "x_velocity", "f32", unit = "m/s" }, { 24, "y_velocity", "f32", unit = "m/s" },
    { 28, "x_position_acuracy", "f32", unit = "m" }, { 32, "y_position_acuracy", "f32", unit = "m" },
    { 36, "x_velocity_acuracy", "f32", unit = "m/s" }, { 40, "y_velocity_acuracy", "f32", unit = "m/s" },
    { 44, "db_action", "u32", vals = DB_ACTIONS }, { 48, "db_state", "u32" },
    { 52, "type", "u32", vals = TYPES }, { 56, "type_confidence", "u32" },
    { 60, "association", "u32" }, { 64, "kinship", "u32" },
    { 68, "SNR_mean", "f32" }, { 72, "SNR_var", "f32" }, { 76, "consistency", "i32" },
    { 80, "trg_type", "u32", vals = TRG_TYPES }, { 84, "ATR_confidency", "f32" },
}

local BIT = {
    { 0, "transmitter_power_err_code", "u32" }, { 4, "receiver_noise_level_err_code", "u32" },
    { 8, "pll1_and_pll2_lock_err_code", "u32" }, { 12, "receiver_calibration_err_code", "u32" },
    { 16, "power_supply_ready_err_code", "u32" }, { 20, "battery_voltage_err_code", "u32" },
    { 24, "target_test_err_code", "u32" }, { 28, "pc104_test_err_code", "u32" },
    { 32, "timing_card_test_err_code", "u32" }, { 36, "spare", "u32x7" },
}
local BIT_SIZE = 64

local COMPASS = {
    { 0, "magnetic_vector_X", "i32" }, { 4, "magnetic_vector_Y", "i32" }, { 8, "magnetic_vector_Z", "i32" },
    { 12, "magnetic_vector_total", "i32" }, { 16, "raw_acceleration_X", "i32" },
    { 20, "raw_acceleration_Y", "i32" }, { 24, "raw_acceleration_Z", "i32" },
    { 28, "raw_acceleration_spare", "i32" }, { 32, "pitch_deg", "f32", unit = "°" },
    { 36, "roll_deg", "f32", unit = "°" }, { 40, "spare1", "f32" }, { 44, "spare2", "f32" },
    { 48, "acceleration_vector_X", "i32" }, { 52, "acceleration_vector_Y", "i32" },
    { 56, "acceleration_vector_Z", "i32" }, { 60, "acceleration_vector_total", "i32" },
    { 64, "gps_sw_ver_navigationProc_MajorVerNo", "i32" }, { 68, "navigationProc_MinorVerNo", "i32" },
    { 72, "navigationProc_Month", "i32" }, { 76, "navigationProc_Day", "i32" },
    { 80, "navigationProc_year", "i32" }, { 84, "navigationProc_spare1", "i32" },
    { 88, "navigationProc_spare2", "i32" }, { 92, "navigationProc_spare3", "i32" },
    { 96, "gps_sw_ver_SignalProc_MajorVerNo", "i32" }, { 100, "SignalProc_MinorVerNo", "i32" },
    { 104, "SignalProc_Month", "i32" }, { 108, "SignalProcDay", "i32" }, { 112, "SignalProcYear", "i32" },
    { 116, "SignalProcspare1", "i32" }, { 120, "SignalProcSpare2", "i32" }, { 124, "SignalProcSpare3", "i32" },
    { 128, "gps_rcvr_status_code", "i8" }, { 129, "gps_rcvr_error_code", "i8" },
    { 130, "Spare1", "i8" }, { 131, "Spare2", "i8" },
    { 132, "gps_rcvr_status_description", "text", width = 50 },
    { 182, "gps_rcvr_error_description", "text", width = 50 },
    { 232, "raw_magnetic", "i32" }, { 236, "heading_true", "f32", unit = "°" },
    { 240, "heading_magnetic", "f32", unit = "°" }, { 244, "magnetic_variation", "i32" },
    { 248, "auto_magnetic_variation", "f32" }, { 252, "Latitude", "f32", unit = "°", fmt = "%.6f" },
    { 256, "Longitude", "f32", unit = "°", fmt = "%.6f" }, { 260, "Altitude", "f32", unit = "m" },
    { 264, "gps_exist", "u32" }, { 268, "dc_exist", "u32" }, { 272, "Day", "u16" },
    { 274, "magnetic_calibraion", "i8" }, { 275, "spare", "i8" }, { 276, "magnetic_adaption_error", "i32" },
    { 280, "data_filter", "i32" }, { 284, "temperature", "i32" }, { 288, "read_analog_input", "i32" },
    { 292, "set_digital_io_direction", "i32" }, { 296, "read_digital_input", "i32" },
    { 300, "set_digital_output", "i32" }, { 304, "mounting_configuration", "i32" },
    { 308, "Reserve1", "i32" }, { 312, "field_is_valid", "text", width = 32 },
}
local COMPASS_SIZE = 344

local TYPE_TEXT = {
    u32 = "uint32 LE", i32 = "int32 LE", f32 = "float32 LE", u16 = "uint16 LE", i8 = "int8",
    u32x7 = "uint32 LE", text = "char",
}
local WIDTH = { u32 = 4, i32 = 4, f32 = 4, u16 = 2, i8 = 1, u32x7 = 28 }

-- ---- fields ------------------------------------------------------------------------------------

local pf = {
    code = ProtoField.uint32("elta.code", "code", base.HEX, CODES),
    size = ProtoField.uint32("elta.size", "size", base.DEC),
    time = ProtoField.uint32("elta.time", "time", base.DEC),
    ser_num = ProtoField.uint32("elta.ser_num", "ser_num", base.DEC),
    body = ProtoField.bytes("elta.body", "body"),
    trailing = ProtoField.bytes("elta.trailing", "bytes after the record"),
    track = ProtoField.none("elta.track", "track"),
    valid = ProtoField.bool("elta.track.valid", "valid (the radar plug-in acts on it)"),
    invalid_reason = ProtoField.string("elta.track.invalid_reason", "invalid because"),
    type_word = ProtoField.string("elta.track.type_word", "event type word (GEO-Elta-type)"),
    confidence_word = ProtoField.string("elta.track.confidence_word",
        "event confidence word (GEO-Elta-type-confidence)"),
    target_word = ProtoField.string("elta.track.target_word", "event target word (GEO-Elta-target)"),
    range = ProtoField.float("elta.track.range", "distance from the radar"),
    status_frame = ProtoField.framenum("elta.ack.status_frame", "acknowledges the status in frame"),
}

-- One ProtoField per field of a record, named elta.<record>.<field>.
local function make_fields(record, layout)
    local fields = {}
    for _, f in ipairs(layout) do
        local offset, name, kind = f[1], f[2], f[3]
        local abbr = "elta." .. record .. "." .. name
        local unit = f.unit and { " " .. f.unit } or nil
        local field
        if kind == "u32" or kind == "u32x7" then
            if f.vals then
                field = ProtoField.uint32(abbr, name, base.DEC, f.vals)
            elseif unit then
                field = ProtoField.uint32(abbr, name, base.UNIT_STRING, unit)
            else
                field = ProtoField.uint32(abbr, name, f.hex and base.HEX or base.DEC)
            end
        elseif kind == "i32" then
            field = ProtoField.int32(abbr, name, base.DEC)
        elseif kind == "f32" then
            field = ProtoField.float(abbr, name)
        elseif kind == "u16" then
            field = ProtoField.uint16(abbr, name, base.DEC)
        elseif kind == "i8" then
            field = ProtoField.int8(abbr, name, base.DEC)
        else
            field = ProtoField.string(abbr, name)
        end
        fields[name] = field
        pf[record .. "." .. name] = field
    end
    return fields
end

local F = {
    control = make_fields("control", CONTROL),
    track_request = make_fields("track_request", TRACK_REQUEST),
    status = make_fields("status", STATUS),
    ack = make_fields("ack", STATUS),
    report = make_fields("report", REPORT),
    track = make_fields("track", TRACK),
    bit = make_fields("bit", BIT),
    compass = make_fields("compass", COMPASS),
}

do
    local list = {}
    for _, field in pairs(pf) do
        list[#list + 1] = field
    end
    elta.fields = list
end

local ef = {
    size_range = ProtoExpert.new("elta.size_out_of_range", "Size outside 16..1516",
        expert.group.PROTOCOL, expert.severity.WARN),
    size_mismatch = ProtoExpert.new("elta.size_mismatch", "Size differs from the datagram's length",
        expert.group.PROTOCOL, expert.severity.WARN),
    unknown_code = ProtoExpert.new("elta.unknown_code", "Unknown message code",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_body = ProtoExpert.new("elta.short_body", "Body shorter than its record",
        expert.group.PROTOCOL, expert.severity.WARN),
    trailing = ProtoExpert.new("elta.trailing_bytes", "Bytes after the record",
        expert.group.PROTOCOL, expert.severity.NOTE),
    n_tracks = ProtoExpert.new("elta.n_tracks_out_of_range", "n_tracks beyond what the report holds",
        expert.group.PROTOCOL, expert.severity.WARN),
    invalid_track = ProtoExpert.new("elta.invalid_track", "Track the radar plug-in does not act on",
        expert.group.PROTOCOL, expert.severity.NOTE),
    ack_req = ProtoExpert.new("elta.ack_requested", "Status asks for an acknowledgement",
        expert.group.RESPONSE_CODE, expert.severity.CHAT),
}
elta.experts = { ef.size_range, ef.size_mismatch, ef.unknown_code, ef.short_body, ef.trailing,
    ef.n_tracks, ef.invalid_track, ef.ack_req }

elta.prefs.tcp_port = Pref.uint("TCP port", 20020, "The radar's control port")
elta.prefs.udp_port = Pref.uint("UDP port", 0,
    "A UDP port whose datagrams are ELTA messages (0: only those recognised by their header)")

-- ---- decoding ----------------------------------------------------------------------------------

-- Frames of statuses by ser_num (for the acknowledgements), and PDUs seen per frame.
local status_frames = {}
local pdus_in_frame = {}

function elta.init()
    status_frames = {}
    pdus_in_frame = {}
end

local function utc(seconds)
    return os.date("!%Y-%m-%d %H:%M:%S UTC", seconds)
end

-- A fixed-width text up to its first zero byte, with anything unprintable as "\xNN".
local function text_of(range)
    local raw = range:raw()
    local stop = raw:find("\0", 1, true)
    if stop then
        raw = raw:sub(1, stop - 1)
    end
    return (raw:gsub("[^\32-\126]", function(c) return string.format("\\x%02x", c:byte()) end))
end

local function is_nan(v) return v ~= v end

--[[ Adds the fields of `layout` that fit in `body` under `tree`; returns the values by name.
Each item reads "name: value unit [type LE]". ]]
local function add_record(tree, body, layout, fields)
    local values = {}
    local len = body:len()
    for _, f in ipairs(layout) do
        local offset, name, kind = f[1], f[2], f[3]
        local width = f.width or WIDTH[kind]
        if offset + width > len then
            break
        end
        local range = body(offset, width)
        local field = fields[name]
        if kind == "text" then
            local text = text_of(range)
            tree:add(field, range, text):append_text(string.format(" [char[%d], zero padded]", width))
            values[name] = text
        elseif kind == "u32x7" then
            for i = 0, 6 do
                local item = tree:add_le(field, body(offset + 4 * i, 4))
                item:prepend_text(string.format("[%d] ", i))
                item:append_text(" [uint32 LE]")
            end
        else
            local item
            if kind == "i8" then
                item = tree:add(field, range)
                values[name] = range:int()
            elseif kind == "f32" then
                -- Wireshark shows six digits; a float32 holds seven, and a position needs them.
                local v = range:le_float()
                item = tree:add_le(field, range)
                item:set_text(string.format("%s: " .. (f.fmt or "%.7g") .. "%s", name, v, f.unit and (" " .. f.unit) or ""))
                values[name] = v
            else
                item = tree:add_le(field, range)
                if kind == "i32" then
                    values[name] = range:le_int()
                else
                    values[name] = range:le_uint()
                end
            end
            if (name == "time" or name == "creation_time") and values[name] > 0 then
                item:append_text(" (" .. utc(values[name]) .. ")")
            end
            item:append_text(" [" .. TYPE_TEXT[kind] .. "]")
        end
    end
    return values
end

-- Why the radar plug-in would pass over a track, or nil when it acts on it.
local function invalid_reason(t)
    if t.db_action < 1 or t.db_action > 3 then
        return string.format("db_action %d is not CREATE, UPDATE or DELETE", t.db_action)
    elseif t.db_state > 5 then
        return string.format("db_state %d is above 5", t.db_state)
    elseif t.type > 2 then
        return string.format("type %d is above 2", t.type)
    elseif t.trg_type > 3 then
        return string.format("trg_type %d is above 3", t.trg_type)
    elseif t.x_position == 0 then
        return "x_position is 0"
    elseif t.y_position == 0 then
        return "y_position is 0"
    end
    return nil
end

local function format_metres(v)
    return is_nan(v) and "NaN" or string.format("%.1f m", v)
end

local function add_track(tree, body, offset, index, count)
    local range = body(offset, TRACK_SIZE)
    local sub = tree:add(pf.track, range)
    local t = add_record(sub, range, TRACK, F.track)
    local reason = invalid_reason(t)
    local words = type_word(t.type) .. "/" .. target_word(t.trg_type) .. " " .. confidence_word(t.type_confidence)
    sub:set_text(string.format("Track %d of %d: id %d, %s, x %s, y %s, %s, %s", index, count, t.id_target,
        DB_ACTIONS[t.db_action] or tostring(t.db_action), format_metres(t.x_position),
        format_metres(t.y_position), words, reason and ("invalid: " .. reason) or "valid"))
    sub:add(pf.valid, reason == nil):set_generated()
    if reason then
        sub:add(pf.invalid_reason, reason):set_generated()
        sub:add_proto_expert_info(ef.invalid_track, "Track " .. t.id_target .. " invalid: " .. reason)
    end
    sub:add(pf.type_word, type_word(t.type)):set_generated()
    sub:add(pf.confidence_word, confidence_word(t.type_confidence)):set_generated()
    sub:add(pf.target_word, target_word(t.trg_type)):set_generated()
    if not is_nan(t.x_position) and not is_nan(t.y_position) then
        local r = math.sqrt(t.x_position ^ 2 + t.y_position ^ 2)
        local item = sub:add(pf.range, r)
        item:set_text(string.format("distance from the radar: %.1f m", r))
        item:set_generated()
    end
    return t.id_target
end

local function dissect_report(tree, body)
    local head = add_record(tree, body, REPORT, F.report)
    local n = head.n_tracks
    if n == nil then
        return "short report"
    end
    local fit = math.floor((body:len() - REPORT_HEAD) / TRACK_SIZE)
    local shown = math.min(n, MAX_TRACKS, fit)
    if n > MAX_TRACKS then
        tree:add_proto_expert_info(ef.n_tracks,
            string.format("n_tracks %d: a report holds at most %d tracks; the first %d are shown", n, MAX_TRACKS,
                shown))
    elseif n > fit then
        tree:add_proto_expert_info(ef.short_body,
            string.format("n_tracks %d, but the body holds only %d tracks", n, fit))
    end
    local ids = {}
    for i = 0, shown - 1 do
        ids[#ids + 1] = tostring(add_track(tree, body, REPORT_HEAD + TRACK_SIZE * i, i + 1, n))
    end
    return string.format("%d track%s%s%s", n, n == 1 and "" or "s", #ids > 0 and ": " or "",
        table.concat(ids, ", "))
end

-- The record of each code that has one: layout, fields, size, and the Info text it makes.
local RECORDS = {
    [0xCEF00016] = { CONTROL, F.control, CONTROL_SIZE, function(v)
        return string.format("udp %s:%s", v.inlocalDottedName or "?", tostring(v.in_port or "?"))
    end },
    [0xCEF00010] = { TRACK_REQUEST, F.track_request, TRACK_REQUEST_SIZE, function(v)
        return string.format("reset %s db_refresh %s", tostring(v.reset or "?"), tostring(v.db_refresh or "?"))
    end },
    [0xCEF00003] = { STATUS, F.status, STATUS_SIZE, function(v)
        return string.format("ack_req %s", tostring(v.ack_req or "?"))
    end },
    [0xCEF00011] = { STATUS, F.ack, STATUS_SIZE, function() return nil end },
    [0xCEF00014] = { BIT, F.bit, BIT_SIZE, function() return nil end },
    [0xCEF00020] = { COMPASS, F.compass, COMPASS_SIZE, function(v)
        if v.Latitude == nil or v.Longitude == nil then
            return nil
        end
        return string.format("lat %.6f lon %.6f", v.Latitude, v.Longitude)
    end },
}

local function set_info(pinfo, text)
    local n = (pdus_in_frame[pinfo.number] or 0) + 1
    pdus_in_frame[pinfo.number] = n
    if n == 1 then
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append(" | " .. text)
    end
end

--[[ One message in `tvb` (the whole message on TCP; the whole datagram on UDP).  Never throws:
every range is checked against what is there. ]]
local function dissect_message(tvb, pinfo, tree, channel)
    local len = tvb:len()
    pinfo.cols.protocol:set("ELTA")
    local code = tvb(0, 4):le_uint()
    local size = tvb(4, 4):le_uint()
    local ser_num = tvb(12, 4):le_uint()
    local name = CODES[code] or string.format("unknown 0x%08x", code)
    local shown = math.min(math.max(size, HEADER_SIZE), len)
    local root = tree:add(elta, tvb(0, shown))
    root:set_text(string.format("ELTA %s, %d bytes, ser_num %d, over %s (all fields little-endian)",
        CODES[code] or "unknown code", size, ser_num, channel))

    local hdr = root:add(tvb(0, HEADER_SIZE), "Header (16 bytes)")
    hdr:add_le(pf.code, tvb(0, 4)):append_text(" [uint32 LE]")
    local size_item = hdr:add_le(pf.size, tvb(4, 4))
    size_item:append_text(" bytes, header included [uint32 LE]")
    local t = tvb(8, 4):le_uint()
    hdr:add_le(pf.time, tvb(8, 4)):append_text(" s" .. (t > 0 and " (" .. utc(t) .. ")" or "") .. " [uint32 LE]")
    hdr:add_le(pf.ser_num, tvb(12, 4)):append_text(" [uint32 LE]")

    if size < HEADER_SIZE or size > MAX_MSG_SIZE then
        size_item:add_proto_expert_info(ef.size_range,
            string.format("size %d is outside 16..%d; the %s bytes that are there are decoded", size,
                MAX_MSG_SIZE, channel == "UDP" and "datagram's" or "segment's"))
    elseif channel == "UDP" and size ~= len then
        size_item:add_proto_expert_info(ef.size_mismatch,
            string.format("size %d, but the datagram holds %d bytes", size, len))
    end
    if channel == "UDP" and len > MAX_DATAGRAM then
        size_item:add_proto_expert_info(ef.size_range,
            string.format("datagram of %d bytes: the radar plug-in reads at most %d", len, MAX_DATAGRAM))
    end

    local info = name .. " ser_num " .. ser_num
    local body_len = shown - HEADER_SIZE
    local body = body_len > 0 and tvb(HEADER_SIZE, body_len) or nil
    local rec = RECORDS[code]
    local record_size = code == 0xCEF00008 and REPORT_SIZE or (rec and rec[3])
    local extra
    if code == 0xCEF00008 then
        local sub = root:add(body or tvb(0, 0), "Track report (892 bytes)")
        if body then
            extra = dissect_report(sub, body)
        end
    elseif rec then
        local sub = root:add(body or tvb(0, 0), string.format("%s body (%d bytes)", name, rec[3]))
        local values = body and add_record(sub, body, rec[1], rec[2]) or {}
        extra = rec[4](values)
        if code == 0xCEF00003 and not pinfo.visited then
            status_frames[ser_num] = pinfo.number
        end
        if code == 0xCEF00003 and values.ack_req == 1 then
            sub:add_proto_expert_info(ef.ack_req)
        end
        if code == 0xCEF00011 and status_frames[ser_num] then
            sub:add(pf.status_frame, status_frames[ser_num]):set_generated()
        end
    elseif CODES[code] then
        if body then
            root:add(pf.body, body):append_text(" (no record for this code)")
        end
    else
        root:add_proto_expert_info(ef.unknown_code,
            string.format("unknown code 0x%08x (the codes are 0xCEF000xx ones listed in this dissector)", code))
        if body then
            root:add(pf.body, body)
        end
    end
    if record_size then
        if body_len < record_size then
            root:add_proto_expert_info(ef.short_body,
                string.format("body of %d bytes; the record has %d", math.max(body_len, 0), record_size))
        elseif body_len > record_size then
            root:add(pf.trailing, tvb(HEADER_SIZE + record_size, body_len - record_size))
                :add_proto_expert_info(ef.trailing,
                    string.format("%d bytes after the %d-byte record", body_len - record_size, record_size))
        end
    end
    set_info(pinfo, extra and (info .. ", " .. extra) or info)
    return shown
end

-- A known code with a size of at most 65535, or another 0xCEF0xxxx code with a size of 16 or more.
local function looks_like_elta(tvb)
    if tvb:len() < HEADER_SIZE then
        return false
    end
    local code = tvb(0, 4):le_uint()
    local size = tvb(4, 4):le_uint()
    if CODES[code] then
        return size <= 0xFFFF
    end
    return math.floor(code / 65536) == CODE_FAMILY and size >= HEADER_SIZE and size <= 0xFFFF
end

-- ---- TCP and UDP -------------------------------------------------------------------------------

-- A size outside the format cannot frame the stream: the rest of the segment is taken as one message.
local function tcp_pdu_length(tvb, pinfo, offset)
    local size = tvb(offset + 4, 4):le_uint()
    if size < HEADER_SIZE or size > MAX_MSG_SIZE then
        return tvb:len() - offset
    end
    return size
end

local function tcp_pdu(tvb, pinfo, tree)
    return dissect_message(tvb, pinfo, tree, "TCP")
end

local function dissect_tcp(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, HEADER_SIZE, tcp_pdu_length, tcp_pdu, true)
    return tvb:len()
end

local function dissect_udp(tvb, pinfo, tree)
    if tvb:len() < HEADER_SIZE then
        return 0
    end
    dissect_message(tvb, pinfo, tree, "UDP")
    return tvb:len()
end

function elta.dissector(tvb, pinfo, tree)
    if pinfo.port_type == 2 then -- TCP (port_type: 2 TCP, 3 UDP)
        return dissect_tcp(tvb, pinfo, tree)
    end
    return dissect_udp(tvb, pinfo, tree)
end

elta:register_heuristic("udp", function(tvb, pinfo, tree)
    if not looks_like_elta(tvb) then
        return false
    end
    dissect_udp(tvb, pinfo, tree)
    return true
end)

elta:register_heuristic("tcp", function(tvb, pinfo, tree)
    if not looks_like_elta(tvb) then
        return false
    end
    pinfo.conversation = elta
    dissect_tcp(tvb, pinfo, tree)
    return true
end)

local tcp_table = DissectorTable.get("tcp.port")
local udp_table = DissectorTable.get("udp.port")
local registered = { tcp = 0, udp = 0 }

local function register_ports()
    if registered.tcp ~= 0 then
        tcp_table:remove(registered.tcp, elta)
    end
    if registered.udp ~= 0 then
        udp_table:remove(registered.udp, elta)
    end
    registered.tcp = elta.prefs.tcp_port
    registered.udp = elta.prefs.udp_port
    if registered.tcp ~= 0 then
        tcp_table:add(registered.tcp, elta)
    end
    if registered.udp ~= 0 then
        udp_table:add(registered.udp, elta)
    end
end

elta.prefs_changed = register_ports
register_ports()
