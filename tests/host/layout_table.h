/*
 * The expected layout of every record that crosses between the host and its
 * plug-ins, and the values of the enumerations, for the layout tests (one in
 * C, one in C++). Offsets and sizes are written out by hand from the field
 * lists with the natural alignment of x86-64 Linux, not taken from the
 * headers, so that a reordered or resized field fails here.
 *
 *   R(record, size)                       the record's size
 *   F(record, field, offset, size)        a field of a pointer, array, record or enum type
 *   S(record, field, offset, size, kind)  a scalar field: kind 'r' floating point, 's' signed
 *                                         integer, 'u' unsigned integer (bool included)
 *   A(record, field, offset)              an open-ended array (no size of its own)
 *   X(enumerator, value)            an enumeration value
 *   E(enum)                         an enumeration type (stored as 32-bit int)
 *
 * OZRA_LAYOUT_REQUIRES names the descriptor's "requires" field, spelt
 * requires_ in C++, where requires is a keyword.
 */
#ifndef OZRA_TESTS_LAYOUT_TABLE_H
#define OZRA_TESTS_LAYOUT_TABLE_H

/* The includer passes its own macros for R, F, S and A, and they must supply any separators, as
   the entries have none. A field may be a path such as entry.next, so it cannot be treated as a
   single identifier. Padding shows as gaps: buildopt_sum starts at 52 and takes 33 bytes, load_pri
   sits at 85, and the next pointer waits until 88. The four ozra_device_ctl pointers share offset
   8. The last entry also ends in a backslash, so the blank line after the list ends the macro and
   must stay. */
#define OZRA_LAYOUT_RECORDS(R, F, S, A) \
	R(ozra_module_info, 152) \
	F(ozra_module_info, self, 0, 8) \
	F(ozra_module_info, load, 8, 8) \
	F(ozra_module_info, reload, 16, 8) \
	F(ozra_module_info, unload, 24, 8) \
	F(ozra_module_info, name, 32, 8) \
	F(ozra_module_info, description, 40, 8) \
	S(ozra_module_info, flags, 48, 4, 'u') \
	F(ozra_module_info, buildopt_sum, 52, 33) \
	S(ozra_module_info, load_pri, 85, 1, 'u') \
	F(ozra_module_info, OZRA_LAYOUT_REQUIRES, 88, 8) \
	F(ozra_module_info, optional_modules, 96, 8) \
	F(ozra_module_info, enhances, 104, 8) \
	F(ozra_module_info, reserved1, 112, 8) \
	F(ozra_module_info, reserved2, 120, 8) \
	F(ozra_module_info, reserved3, 128, 8) \
	F(ozra_module_info, reserved4, 136, 8) \
	F(ozra_module_info, support_level, 144, 4) \
	R(ozra_device_interface, 88) \
	F(ozra_device_interface, type, 0, 4) \
	F(ozra_device_interface, name, 8, 8) \
	F(ozra_device_interface, discovery, 16, 8) \
	F(ozra_device_interface, probe, 24, 8) \
	F(ozra_device_interface, init, 32, 8) \
	F(ozra_device_interface, start, 40, 8) \
	F(ozra_device_interface, control, 48, 8) \
	F(ozra_device_interface, stats, 56, 8) \
	F(ozra_device_interface, stop, 64, 8) \
	F(ozra_device_interface, destroy, 72, 8) \
	F(ozra_device_interface, entry.next, 80, 8) \
	R(ozra_device_ctl, 16) \
	F(ozra_device_ctl, msg, 0, 4) \
	F(ozra_device_ctl, ptz, 8, 8) \
	F(ozra_device_ctl, dbg, 8, 8) \
	F(ozra_device_ctl, event, 8, 8) \
	F(ozra_device_ctl, recording, 8, 8) \
	R(ozra_device_debug_ctl, 4) \
	S(ozra_device_debug_ctl, enabled, 0, 4, 's') \
	R(ozra_device_recording_ctl, 4) \
	S(ozra_device_recording_ctl, enabled, 0, 4, 's') \
	R(ozra_device_acknowledge_ctl, 8) \
	F(ozra_device_acknowledge_ctl, event_json, 0, 8) \
	R(ozra_device_ptz_lock, 160) \
	S(ozra_device_ptz_lock, locked, 0, 4, 's') \
	F(ozra_device_ptz_lock, sender, 4, 64) \
	F(ozra_device_ptz_lock, sender_id, 68, 64) \
	S(ozra_device_ptz_lock, priority, 136, 8, 's') \
	S(ozra_device_ptz_lock, expire, 144, 8, 's') \
	S(ozra_device_ptz_lock, expl, 152, 4, 's') \
	R(ozra_device_ptz_ctl, 264) \
	F(ozra_device_ptz_ctl, cmd, 0, 4) \
	F(ozra_device_ptz_ctl, dir, 4, 4) \
	F(ozra_device_ptz_ctl, settings, 8, 4) \
	F(ozra_device_ptz_ctl, preset_name, 12, 64) \
	S(ozra_device_ptz_ctl, x, 76, 4, 'r') \
	S(ozra_device_ptz_ctl, y, 80, 4, 'r') \
	S(ozra_device_ptz_ctl, z, 84, 4, 'r') \
	S(ozra_device_ptz_ctl, f, 88, 4, 'r') \
	S(ozra_device_ptz_ctl, hfov, 92, 4, 'r') \
	S(ozra_device_ptz_ctl, size_x, 96, 4, 'r') \
	S(ozra_device_ptz_ctl, size_y, 100, 4, 'r') \
	F(ozra_device_ptz_ctl, lock, 104, 160) \
	R(ozra_device_proto_stats, 16) \
	S(ozra_device_proto_stats, packet_lost_summary, 0, 8, 'u') \
	S(ozra_device_proto_stats, interarrival_jitter, 8, 8, 'r') \
	R(ozra_discovery_result, 16) \
	F(ozra_discovery_result, first, 0, 8) \
	F(ozra_discovery_result, last, 8, 8) \
	R(ozra_discovery_item, 184) \
	F(ozra_discovery_item, __field_mgr_pool, 0, 8) \
	F(ozra_discovery_item, interface, 8, 8) \
	F(ozra_discovery_item, model, 16, 8) \
	F(ozra_discovery_item, manufacturer, 24, 8) \
	F(ozra_discovery_item, firmware, 32, 8) \
	F(ozra_discovery_item, serial, 40, 8) \
	F(ozra_discovery_item, addr, 48, 8) \
	F(ozra_discovery_item, name, 56, 8) \
	F(ozra_discovery_item, __field_mgr, 64, 40) \
	F(ozra_discovery_item, __field_mgr.last_alloc, 64, 8) \
	F(ozra_discovery_item, __field_mgr.embedded_pool, 72, 8) \
	F(ozra_discovery_item, __field_mgr.string_fields, 80, 24) \
	F(ozra_discovery_item, attrs, 104, 8) \
	F(ozra_discovery_item, vstreams, 112, 24) \
	F(ozra_discovery_item, astreams, 136, 24) \
	F(ozra_discovery_item, jpg, 160, 8) \
	S(ozra_discovery_item, jpg_size, 168, 8, 'u') \
	F(ozra_discovery_item, entry.next, 176, 8) \
	R(ozra_discovery_stream, 1088) \
	F(ozra_discovery_stream, id, 0, 256) \
	F(ozra_discovery_stream, parent_id, 256, 256) \
	F(ozra_discovery_stream, name, 512, 256) \
	F(ozra_discovery_stream, codec, 768, 16) \
	S(ozra_discovery_stream, w, 784, 4, 's') \
	S(ozra_discovery_stream, h, 788, 4, 's') \
	S(ozra_discovery_stream, framerate, 792, 4, 'r') \
	S(ozra_discovery_stream, sample_rate, 796, 4, 's') \
	S(ozra_discovery_stream, channels, 800, 4, 's') \
	F(ozra_discovery_stream, url, 804, 256) \
	F(ozra_discovery_stream, transport, 1060, 16) \
	S(ozra_discovery_stream, jpg_size, 1080, 8, 'u') \
	A(ozra_discovery_stream, jpg, 1088) \
	R(ozra_string_field_pool, 32) \
	F(ozra_string_field_pool, prev, 0, 8) \
	S(ozra_string_field_pool, size, 8, 8, 'u') \
	S(ozra_string_field_pool, used, 16, 8, 'u') \
	S(ozra_string_field_pool, active, 24, 8, 'u') \
	A(ozra_string_field_pool, base, 32) \
	R(ozra_string_field_vector, 24) \
	F(ozra_string_field_vector, elems, 0, 8) \
	S(ozra_string_field_vector, max, 8, 8, 'u') \
	S(ozra_string_field_vector, current, 16, 8, 'u') \
	R(ozra_string_field_mgr, 40) \
	F(ozra_string_field_mgr, last_alloc, 0, 8) \
	F(ozra_string_field_mgr, embedded_pool, 8, 8) \
	F(ozra_string_field_mgr, string_fields, 16, 24) \
	R(ozra_vector, 24) \
	F(ozra_vector, elems, 0, 8) \
	S(ozra_vector, max, 8, 8, 'u') \
	S(ozra_vector, current, 16, 8, 'u') \
	R(ozra_vector_string, 24) \
	F(ozra_vector_string, elems, 0, 8) \
	S(ozra_vector_string, max, 8, 8, 'u') \
	S(ozra_vector_string, current, 16, 8, 'u') \
	R(ozra_cli_entry, 200) \
	F(ozra_cli_entry, cmda, 0, 128) \
	F(ozra_cli_entry, summary, 128, 8) \
	F(ozra_cli_entry, usage, 136, 8) \
	S(ozra_cli_entry, inuse, 144, 4, 's') \
	F(ozra_cli_entry, module, 152, 8) \
	F(ozra_cli_entry, _full_cmd, 160, 8) \
	S(ozra_cli_entry, cmdlen, 168, 4, 's') \
	S(ozra_cli_entry, args, 172, 4, 's') \
	F(ozra_cli_entry, command, 176, 8) \
	F(ozra_cli_entry, handler, 184, 8) \
	F(ozra_cli_entry, list.next, 192, 8) \
	R(ozra_cli_args, 40) \
	S(ozra_cli_args, fd, 0, 4, 's') \
	S(ozra_cli_args, argc, 4, 4, 's') \
	F(ozra_cli_args, argv, 8, 8) \
	F(ozra_cli_args, line, 16, 8) \
	F(ozra_cli_args, word, 24, 8) \
	S(ozra_cli_args, pos, 32, 4, 's') \
	S(ozra_cli_args, n, 36, 4, 's') \
	R(ozra_variable, 72) \
	F(ozra_variable, name, 0, 8) \
	F(ozra_variable, value, 8, 8) \
	F(ozra_variable, next, 16, 8) \
	F(ozra_variable, file, 24, 8) \
	S(ozra_variable, lineno, 32, 4, 's') \
	S(ozra_variable, object, 36, 4, 's') \
	S(ozra_variable, blanklines, 40, 4, 's') \
	S(ozra_variable, inherited, 44, 4, 's') \
	F(ozra_variable, precomments, 48, 8) \
	F(ozra_variable, sameline, 56, 8) \
	F(ozra_variable, trailing, 64, 8) \
	A(ozra_variable, stuff, 72) \
	R(ozra_flags, 4) \
	S(ozra_flags, flags, 0, 4, 'u') \
	R(ao2_iterator, 24) \
	F(ao2_iterator, c, 0, 8) \
	F(ao2_iterator, last_node, 8, 8) \
	S(ao2_iterator, complete, 16, 4, 's') \
	S(ao2_iterator, flags, 20, 4, 's') \
	R(ozra_str, 24) \
	S(ozra_str, len, 0, 8, 'u') \
	S(ozra_str, used, 8, 8, 'u') \
	F(ozra_str, ts, 16, 8) \
	A(ozra_str, str, 24) \
	R(ozra_threadstorage, 24) \
	S(ozra_threadstorage, once, 0, 4, 's') \
	S(ozra_threadstorage, key, 4, 4, 'u') \
	F(ozra_threadstorage, key_init, 8, 8) \
	F(ozra_threadstorage, custom_init, 16, 8) \
	R(ozra_sockaddr, 136) \
	F(ozra_sockaddr, ss, 0, 128) \
	S(ozra_sockaddr, len, 128, 4, 'u') \


/* The numbers are written out because many do not follow from position: device types go 1, 3, 17,
   22 and the codecs skip 2 and 5. Masks are sums of their parts, as in OBJ_SEARCH_MASK, 32 + 64 +
   128 = 224. Some values repeat within one enumeration: OBJ_ORDER_POST equals OBJ_ORDER_MASK, so
   the entries cannot all serve as case labels of one switch. OZRA_OPT_FLAG_CLOUD is bit 31, which
   in a signed 32-bit int is -2147483648; the LL suffix lets such values be compared in a wider
   type. The closing blank line belongs to the macro here too. */
#define OZRA_LAYOUT_ENUM_VALUES(X) \
	X(OZRA_MODULE_LOAD_SUCCESS, 0LL) \
	X(OZRA_MODULE_LOAD_DECLINE, 1LL) \
	X(OZRA_MODULE_LOAD_SKIP, 2LL) \
	X(OZRA_MODULE_LOAD_PRIORITY, 3LL) \
	X(OZRA_MODULE_LOAD_FAILURE, -1LL) \
	X(OZRA_MODFLAG_DEFAULT, 0LL) \
	X(OZRA_MODFLAG_GLOBAL_SYMBOLS, 1LL) \
	X(OZRA_MODFLAG_LOAD_ORDER, 2LL) \
	X(OZRA_MODPRI_REALTIME_DEPEND, 10LL) \
	X(OZRA_MODPRI_REALTIME_DEPEND2, 20LL) \
	X(OZRA_MODPRI_REALTIME_DRIVER, 30LL) \
	X(OZRA_MODPRI_CORE, 40LL) \
	X(OZRA_MODPRI_TIMING, 50LL) \
	X(OZRA_MODPRI_CHANNEL_DEPEND, 60LL) \
	X(OZRA_MODPRI_CHANNEL_DRIVER, 70LL) \
	X(OZRA_MODPRI_APP_DEPEND, 80LL) \
	X(OZRA_MODPRI_DEVSTATE_PROVIDER, 90LL) \
	X(OZRA_MODPRI_DEVSTATE_PLUGIN, 100LL) \
	X(OZRA_MODPRI_CDR_DRIVER, 110LL) \
	X(OZRA_MODPRI_DEFAULT, 128LL) \
	X(OZRA_MODPRI_DEVSTATE_CONSUMER, 150LL) \
	X(OZRA_MODULE_SUPPORT_UNKNOWN, 0LL) \
	X(OZRA_MODULE_SUPPORT_CORE, 1LL) \
	X(OZRA_MODULE_SUPPORT_EXTENDED, 2LL) \
	X(OZRA_MODULE_SUPPORT_DEPRECATED, 3LL) \
	X(OZRA_DEVICE_TYPE_UNKNOWN, 0LL) \
	X(OZRA_DEVICE_TYPE_CAMERA, 1LL) \
	X(OZRA_DEVICE_TYPE_SENSOR, 3LL) \
	X(OZRA_DEVICE_TYPE_GATEWAY, 17LL) \
	X(OZRA_DEVICE_TYPE_AVATAR, 22LL) \
	X(OZRA_DEVICE_MSG_PTZ, 0LL) \
	X(OZRA_DEVICE_MSG_DEBUG, 1LL) \
	X(OZRA_DEVICE_MSG_ACKNOWLEDGE, 2LL) \
	X(OZRA_DEVICE_MSG_RECORDING, 3LL) \
	X(OZRA_DEVICE_PTZ_CMD_ABSMOVE, 0LL) \
	X(OZRA_DEVICE_PTZ_CMD_CONTMOVE, 1LL) \
	X(OZRA_DEVICE_PTZ_CMD_RELMOVE, 2LL) \
	X(OZRA_DEVICE_PTZ_CMD_PRESET_GO, 3LL) \
	X(OZRA_DEVICE_PTZ_CMD_PRESET_SAVE, 4LL) \
	X(OZRA_DEVICE_PTZ_CMD_PRESET_CLEAR, 5LL) \
	X(OZRA_DEVICE_PTZ_CMD_STOP, 6LL) \
	X(OZRA_DEVICE_PTZ_CMD_LOCK, 7LL) \
	X(OZRA_DEVICE_PTZ_CMD_SETTINGS, 8LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_LEFT, 0LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_RIGHT, 1LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_UP, 2LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_DOWN, 3LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_ZOOM_IN, 4LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_ZOOM_OUT, 5LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_FOCUS_NEAR, 6LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_FOCUS_FAR, 7LL) \
	X(OZRA_DEVICE_PTZ_DIRECTION_CLICK, 8LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_ON, 0LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_OFF, 1LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_AUTO, 2LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_POLARITY_WHITE, 3LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_POLARITY_BLACK, 4LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_SWITCH_IR, 5LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_SWITCH_VISIBLE, 6LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_HARDWARE_RESET, 7LL) \
	X(OZRA_DEVICE_PTZ_SETTINGS_HARDWARE_DEFAULTS, 8LL) \
	X(CLI_INIT, -2LL) \
	X(CLI_GENERATE, -3LL) \
	X(CLI_HANDLER, -4LL) \
	X(OZRA_CODEC_UNKNOWN, -1LL) \
	X(OZRA_CODEC_MJPG, 0LL) \
	X(OZRA_CODEC_M4V, 1LL) \
	X(OZRA_CODEC_AAC, 3LL) \
	X(OZRA_CODEC_H264, 4LL) \
	X(OZRA_CODEC_LOWRES_MJPG, 6LL) \
	X(OZRA_CODEC_HEVC, 7LL) \
	X(OZRA_CODEC_LATEST, 8LL) \
	X(OZRA_FRAMEDATA_ENCODED, 0LL) \
	X(OZRA_FRAMEDATA_DECODED, 1LL) \
	X(OZRA_FRAMEDATA_CODEC_CONFIG, 2LL) \
	X(OZRA_FRAMEDATA_ANALYTICS, 3LL) \
	X(OZRA_FRAMEDATA_USER, 4LL) \
	X(OZRA_ALLOC_NONE, 0LL) \
	X(OZRA_ALLOC_MEM, 1LL) \
	X(OZRA_ALLOC_REF, 2LL) \
	X(OZRA_FRAME_DESTRUCTOR_ENCODER, 0LL) \
	X(OZRA_FRAME_DESTRUCTOR_DECODER, 1LL) \
	X(OZRA_FRAME_DESTRUCTOR_HOOK, 2LL) \
	X(OZRA_FRAME_DESTRUCTOR_DEVICE, 3LL) \
	X(OZRA_FRAME_DESTRUCTOR_USER, 4LL) \
	X(OZRA_STREAM_LOW, 0LL) \
	X(OZRA_STREAM_FULL, 1LL) \
	X(OZRA_STREAM_REVIEW, 2LL) \
	X(OZRA_STREAM_AUDIO, 10LL) \
	X(OZRA_DECODER_RATE_FULL, 0LL) \
	X(OZRA_DECODER_RATE_KEY_1FPS, 1LL) \
	X(OZRA_DECODER_RATE_NONE, 2LL) \
	X(OZRA_AUDIT_SOURCE_CAMERA, 2LL) \
	X(OZRA_AUDIT_SOURCE_SENSOR, 3LL) \
	X(OZRA_AUDIT_SOURCE_USER, 4LL) \
	X(OZRA_AUDIT_SOURCE_ACSG, 5LL) \
	X(OZRA_AUDIT_SOURCE_ANALYTICS, 6LL) \
	X(OZRA_AUDIT_SOURCE_INTERNAL, 20000LL) \
	X(OZRA_AUDIT_SOURCE_CHUNK_ADDED, 20001LL) \
	X(OZRA_AUDIT_SOURCE_CHUNK_REMOVED, 20002LL) \
	X(OZRA_JSON_OBJECT, 0LL) \
	X(OZRA_JSON_ARRAY, 1LL) \
	X(OZRA_JSON_STRING, 2LL) \
	X(OZRA_JSON_INTEGER, 3LL) \
	X(OZRA_JSON_REAL, 4LL) \
	X(OZRA_JSON_TRUE, 5LL) \
	X(OZRA_JSON_FALSE, 6LL) \
	X(OZRA_JSON_NULL, 7LL) \
	X(OZRA_OPT_FLAG_EXEC_INCLUDES, 1LL) \
	X(OZRA_OPT_FLAG_NO_FORK, 2LL) \
	X(OZRA_OPT_FLAG_QUIET, 4LL) \
	X(OZRA_OPT_FLAG_CONSOLE, 8LL) \
	X(OZRA_OPT_FLAG_HIGH_PRIORITY, 16LL) \
	X(OZRA_OPT_FLAG_INIT_KEYS, 32LL) \
	X(OZRA_OPT_FLAG_REMOTE, 64LL) \
	X(OZRA_OPT_FLAG_EXEC, 128LL) \
	X(OZRA_OPT_FLAG_NO_COLOR, 256LL) \
	X(OZRA_OPT_FLAG_FULLY_BOOTED, 512LL) \
	X(OZRA_OPT_FLAG_LPR_BARRIER, 1024LL) \
	X(OZRA_OPT_FLAG_STDEXTEN_MACRO, 2048LL) \
	X(OZRA_OPT_FLAG_DUMP_CORE, 4096LL) \
	X(OZRA_OPT_FLAG_SSH_TUNNEL, 8192LL) \
	X(OZRA_OPT_FLAG_TIMESTAMP, 16384LL) \
	X(OZRA_OPT_FLAG_CACHE_MEDIA_FRAMES, 32768LL) \
	X(OZRA_OPT_FLAG_RECONNECT, 65536LL) \
	X(OZRA_OPT_FLAG_DISABLE_HW_DECODING, 131072LL) \
	X(OZRA_OPT_FLAG_DONT_WARN, 262144LL) \
	X(OZRA_OPT_FLAG_REF_DEBUG, 1048576LL) \
	X(OZRA_OPT_FLAG_ALWAYS_FORK, 2097152LL) \
	X(OZRA_OPT_FLAG_MUTE, 4194304LL) \
	X(OZRA_OPT_FLAG_DEBUG_MODULE, 8388608LL) \
	X(OZRA_OPT_FLAG_LIGHT_BACKGROUND, 33554432LL) \
	X(OZRA_OPT_FLAG_FORCE_BLACK_BACKGROUND, 134217728LL) \
	X(OZRA_OPT_FLAG_HIDE_CONSOLE_CONNECT, 268435456LL) \
	X(OZRA_OPT_FLAG_LOCK_CONFIG_DIR, 536870912LL) \
	X(OZRA_OPT_FLAG_DEBUG_DEVICES, 1073741824LL) \
	X(OZRA_OPT_FLAG_CLOUD, -2147483648LL) \
	X(OBJ_UNLINK, 1LL) \
	X(OBJ_NODATA, 2LL) \
	X(OBJ_MULTIPLE, 4LL) \
	X(OBJ_NOLOCK, 16LL) \
	X(OBJ_SEARCH_MASK, 224LL) \
	X(OBJ_SEARCH_NONE, 0LL) \
	X(OBJ_SEARCH_OBJECT, 32LL) \
	X(OBJ_SEARCH_KEY, 64LL) \
	X(OBJ_SEARCH_PARTIAL_KEY, 128LL) \
	X(OBJ_ORDER_MASK, 768LL) \
	X(OBJ_ORDER_ASCENDING, 0LL) \
	X(OBJ_ORDER_DESCENDING, 256LL) \
	X(OBJ_ORDER_PRE, 512LL) \
	X(OBJ_ORDER_POST, 768LL) \
	X(CMP_MATCH, 1LL) \
	X(CMP_STOP, 2LL) \
	X(AO2_ALLOC_OPT_LOCK_MUTEX, 0LL) \
	X(AO2_ALLOC_OPT_LOCK_RWLOCK, 1LL) \
	X(AO2_ALLOC_OPT_LOCK_NOLOCK, 2LL) \
	X(AO2_ALLOC_OPT_LOCK_MASK, 3LL) \
	X(AO2_ALLOC_OPT_LOCK_OBJ, 3LL) \


/* The record table relies on this width: type in ozra_device_interface, msg in ozra_device_ctl and
   support_level in ozra_module_info are all entered with four bytes. An enumerator that no 32-bit
   type can hold would make GCC widen its enumeration to eight bytes and move the fields behind it.
   GCC uses an unsigned type when no enumerator is negative, so the size is the same for all of
   these but the signedness need not be. A new enumeration needs an entry here as well as its
   values in the list above. */
#define OZRA_LAYOUT_ENUM_TYPES(E) \
	E(ozra_module_load_result) \
	E(ozra_module_flags) \
	E(ozra_module_load_priority) \
	E(ozra_module_support_level) \
	E(ozra_device_type) \
	E(ozra_device_ctl_msg) \
	E(ozra_device_ptz_ctl_cmd) \
	E(ozra_device_ptz_direction) \
	E(ozra_device_ptz_settings) \
	E(ozra_codec) \
	E(ozra_framedata_type) \
	E(ozra_alloc_type) \
	E(ozra_framedestructor_type) \
	E(ozra_stream_num) \
	E(ozra_decoder_rate) \
	E(ozra_audit_source) \
	E(ozra_json_type) \
	E(ozra_option_flags) \
	E(search_flags) \
	E(_cb_results) \
	E(ao2_alloc_opts) \
	E(ozra_cli_command) \


#endif
