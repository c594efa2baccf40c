/*
 * clipfeed: DEMO cameras that play a local video file as if it were a live camera.
 *
 * A device opens the file named by DEVIP and hands it to FFmpeg's demuxer through read_file and
 * seek_file, its own callbacks. Its start operation, file_loop, plays the file's first H.264,
 * H.265 (or MJPEG) video stream: each access unit goes to the host as one Annex B frame behind an
 * "OZTime: " SEI unit carrying the wall-clock time, with the stream's parameter sets attached,
 * paced on an absolute schedule of FRAMERATE frames per second or on the file's own time stamps;
 * at the end of the file it starts over from its first packet. The bitstream handling the two
 * codecs share lives in nal_units.cc. Discovery offers the .mov files of $HOME/RovaDemos, each
 * probed by running the same device on the caller's thread until its first picture decodes, with
 * its streams and a 320-line JPEG shown as a player shows it (turned, pixels in proportion).
 *
 * Limits: packets must carry 4-byte NAL length fields (avcC and hvcC records with a length size
 * of 4); only the first SPS and the first PPS of an avcC record are used; audio is described,
 * never played. The module links no library: FFmpeg's and the host's symbols come from the
 * process that loads it, and it exports __internal_clipfeed_self alone.
 *
 * Threads: file_loop runs on a host worker thread and owns the demuxer, the file and the
 * buffers; stop and control only store into the instance's atomics, which the loop reads.
 */

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "ozra/ozra.h"

#include "nal_units.h"

static constexpr const char *CLIPFEED_INTERFACE = "DEMO"; /* interface name, also of the items */
static constexpr const char *CLIPFEED_DEMO_DIR = "RovaDemos"; /* under $HOME */
static constexpr const char *CLIPFEED_DEMO_SUFFIX = ".mov";   /* must end a demo file's name */
static constexpr size_t CLIPFEED_DEMO_SUFFIX_LEN = 4;
static constexpr int CLIPFEED_IO_BUF_SIZE = 1048576;   /* FFmpeg reads the file through this */
static constexpr size_t CLIPFEED_FRAME_HEADROOM = 64;  /* room for the SEI unit in front */
static_assert(NAL_SEI_MAX_SIZE <= CLIPFEED_FRAME_HEADROOM, "the timestamp unit fits in front");
static constexpr size_t CLIPFEED_DUMP_BYTES = 80;      /* bytes shown per line of the dump */
static constexpr size_t CLIPFEED_DUMP_INIT_SIZE = 256; /* first capacity of the dump text */
static constexpr time_t CLIPFEED_PROBE_TIMEOUT = 2;    /* whole seconds a probe may go beyond */
static constexpr int CLIPFEED_PROBE_DECODER_THREADS = 3;
static constexpr int CLIPFEED_SNAPSHOT_HEIGHT = 320;   /* lines of the discovery snapshot */
static constexpr int CLIPFEED_SNAPSHOT_ALIGN = 32;     /* its width is a multiple of this */
static constexpr size_t CLIPFEED_FAULT_SIZE = 160;       /* a failure's cause, for the probe */
static constexpr int CLIPFEED_BOX_DEPTH = 8;            /* container boxes descended at most */
static constexpr uint64_t CLIPFEED_BOX_LIMIT = 1000000; /* boxes looked at per file at most */
static constexpr int64_t CLIPFEED_SLEEP_SLICE_US = 100000;     /* a sleep looks at the stop flag */
static constexpr int64_t CLIPFEED_MAX_FILE_STEP_US = 10000000; /* longest wait between frames */

struct file_device_probe {
	time_t start_time;                  /* wall-clock second at which the loop started */
	struct ozra_frame *frame;           /* first frame that decoded to a picture; one reference */
	struct ozra_video_decoder *decoder; /* made on the first frame */
	char *error;                        /* why the probe gave up (__ozra_strdup), or NULL */
	uint64_t decode_failures;           /* frames the decoder refused; the first one is logged */
};

struct file_device {
	AVFormatContext *fctx;          /* demuxer of the open file; NULL while the input is closed */
	AVStream *astream;              /* first audio stream, or NULL */
	int astream_idx;                /* its index; -1 until chosen */
	AVStream *vstream;              /* the video stream played, NULL until chosen */
	int vstream_idx;                /* its index; -1 until chosen */
	const char *objid;              /* borrowed; NULL for probe instances */
	struct ozra_category *cfg;      /* borrowed configuration */
	uint8_t *extradata;             /* SPS and PPS in Annex B form, an ao2 object, or NULL */
	int extradata_size;             /* bytes of extradata; 0: no codec configuration */
	std::atomic<int> stop_flag;     /* 1 makes the loop return (relaxed: nothing is published) */
	struct file_device_probe probe; /* all NULL/0 for ordinary devices */
	std::atomic<int> debug_enabled; /* per-frame dump on; set by control */
	int file_fd;                    /* the open file, or -1 */
	uint64_t file_pos;              /* position of the file callbacks */
	size_t file_size;               /* taken once when the file is opened */
	AVIOContext *pb;                /* our I/O context; owns its buffer, which FFmpeg may replace */
	char fault[CLIPFEED_FAULT_SIZE]; /* why init or the loop last failed, for the probe; or "" */
};

/* How the streaming loop times its frames. */
enum file_pacing {
	PACING_OFF,      /* FRAMERATE 0 or not a number: as fast as the file is read */
	PACING_INTERVAL, /* FRAMERATE a rate: one frame per interval */
	PACING_FILE,     /* FRAMERATE "file": on the file's own time stamps */
};

/* One pass through the file, from its first video packet to its end. */
struct file_pass {
	uint64_t packets;  /* video packets read */
	uint64_t skipped;  /* of them, left out as unplayable */
	uint64_t reported; /* skipped in the last pass whose count was logged; 0: none yet */
	int64_t first_dts; /* of its first video packet, AV_NOPTS_VALUE until read */
};

/* The delivery schedule of one run of the streaming loop. */
struct file_schedule {
	enum file_pacing pacing;
	struct timeval frame_pts; /* PACING_INTERVAL: slot of the next frame */
	struct timeval frame_fps; /* PACING_INTERVAL: interval between slots */
	struct timeval start;     /* PACING_FILE: when the first frame went out */
	int64_t pass_offset_us;   /* PACING_FILE: slot of the pass's first frame, from start */
	int64_t last_offset_us;   /* PACING_FILE: slot of the last frame, from start */
	int64_t last_step_us;     /* PACING_FILE: how long the last frame lasts */
	uint64_t file_slots;      /* PACING_FILE: slots given out so far */
	uint64_t fnum;            /* video packets handed over so far */
	bool first_seen;          /* the file's first video packet has been read */
	int64_t first_dts;        /* its dts: where a rewind goes back to */
	bool annexb_noted;        /* packets with start codes have been reported */
	struct file_pass pass;
};

/* Where a box of an ISO/QuickTime file lies. */
struct file_box {
	uint32_t type; /* four characters, big-endian */
	uint64_t body; /* offset of its body */
	uint64_t end;  /* offset just past it */
};

static struct ozra_discovery_result *discovery(void);
static int scan_demo_files(const char *dir_name, const char *filename, void *obj);
static void append_demo_item(struct ozra_discovery_result *result, const char *demos_dir,
	const char *filename);
static struct ozra_discovery_item *probe_file(const char *dir, const char *filename,
	char **error);
static struct ozra_category *make_probe_config(const char *fullname);
static int run_probe(struct file_device *dev, char **error);
static struct ozra_discovery_item *make_demo_item(struct file_device *dev, const char *fullname,
	const char *filename);
static struct ozra_discovery_stream *make_stream(const AVStream *st);
static void append_stream(struct ozra_vector *streams, struct ozra_discovery_stream *stream);
static void make_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture);
static void encode_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture, int w, int h);
static int display_quarter_turns(const AVStream *st);
static AVRational pixel_aspect_ratio(const AVFrame *picture, const AVStream *st);
static AVFrame *turn_picture(const AVFrame *src, int quarter, AVRational sar);
static void turn_plane(const AVFrame *src, AVFrame *dst, int plane, int step, int w, int h,
	int quarter);
static int64_t snapshot_display_width(int width, AVRational sar);
static void probe_fn(struct ozra_frame *frame, void *hint);
static void stop_probe(struct file_device *dev, const char *error);
static char *dup_av_error(int code);

static int init(struct ozra_category *cfg, const char *objid, void **impl);
static int open_device(struct ozra_category *cfg, const char *objid, void **impl, char *fault);
static int open_file_input(struct file_device *dev, const char *path);
static void set_fault(struct file_device *dev, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
static int check_sample_counts(struct file_device *dev, const char *path);
static int check_boxes(struct file_device *dev, const char *path, uint64_t from, uint64_t to,
	int depth, uint64_t *seen);
static int check_sample_box(struct file_device *dev, const char *path,
	const struct file_box *box);
static int read_box(int fd, uint64_t at, uint64_t limit, struct file_box *box);
static void release_file_input(struct file_device *dev);
static int read_file(void *opaque, uint8_t *buf, int buf_size);
static int64_t seek_file(void *opaque, int64_t offset, int whence);

static int file_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint);
static int choose_streams(struct file_device *dev);
static int make_codec_config(struct file_device *dev);
static int convert_codec_config(struct file_device *dev, const uint8_t *data, int size);
static enum nal_codec stream_nal_codec(const struct file_device *dev);
static bool stream_has_nal_units(const struct file_device *dev);
static enum ozra_codec stream_ozra_codec(const struct file_device *dev);
static int reject_config(struct file_device *dev, const char *fault);
static int start_schedule(struct file_device *dev, struct file_schedule *sched);
static int read_framerate(const char *text, int64_t *interval_us);
static void play_packets(struct file_device *dev, AVPacket *pkt, struct file_schedule *sched,
	ozra_device_process_frame_fn process_frame, void *hint);
static int end_pass(struct file_device *dev, struct file_schedule *sched);
static int rewind_file(struct file_device *dev, int64_t first_dts);
static int deliver_packet(struct file_device *dev, AVPacket *pkt, struct file_schedule *sched,
	ozra_device_process_frame_fn process_frame, void *hint, struct timeval *now);
static int64_t find_frame_start(struct file_device *dev, AVPacket *pkt,
	struct file_schedule *sched);
static void skip_packet(struct file_device *dev, const AVPacket *pkt,
	struct file_schedule *sched, const char *why);
static void pace_frame(struct file_device *dev, struct file_schedule *sched, struct timeval now);
static void wait_file_slot(struct file_device *dev, struct file_schedule *sched,
	const AVPacket *pkt);
static void sleep_unless_stopped(struct file_device *dev, int64_t us);
static void dump_frame(struct file_device *dev, const AVPacket *pkt, int64_t start, size_t s,
	struct timeval now, const struct file_schedule *sched);
static void append_hex(struct ozra_str **text, const uint8_t *p, size_t n);
static struct ozra_frame *create_video_frame(struct file_device *dev, uint8_t *p, size_t s,
	struct timeval pts);
static int attach_codec_config(struct file_device *dev, struct ozra_frame *frame);
static void ozraframe_custom_destructor(struct ozra_frame *_f, void *data);

static int control(void *impl, struct ozra_device_ctl *ctl, char **error);
static void stop(void *impl);
static void destroy(void *impl);

/* Describes every demo file that probes well; the caller owns the result and its items. */
static struct ozra_discovery_result *discovery(void)
{
	struct ozra_discovery_result *result;
	struct ozra_vector_string files;
	char demos_dir[1024];
	const char *home;
	struct stat st;
	size_t i;

	result = ozra_discovery_result_alloc();
	if (result == nullptr) {
		return nullptr;
	}

	home = getenv("HOME");
	snprintf(demos_dir, sizeof(demos_dir) - 1, "%s/%s", home != nullptr ? home : "/root",
		CLIPFEED_DEMO_DIR);
	ozra_debug(1, "Looking for demo files in '%s'\n", demos_dir);

	ozra_vector_init(&files, 1);
	if (stat(demos_dir, &st) == 0) {
		ozra_file_read_dirs(demos_dir, scan_demo_files, &files, 1);
	}

	for (i = 0; i < ozra_vector_size(&files); i++) {
		append_demo_item(result, demos_dir, ozra_vector_get(&files, i));
	}

	for (i = 0; i < ozra_vector_size(&files); i++) {
		ozra_free(ozra_vector_get(&files, i));
	}
	ozra_vector_free(&files);
	return result;
}

/* Directory reader callback: keeps a copy of each name whose first ".mov" ends it. */
static int scan_demo_files(const char *dir_name, const char *filename, void *obj)
{
	struct ozra_vector_string *files = (struct ozra_vector_string *)obj;
	const char *suffix;
	char *copy;

	(void)dir_name;
	suffix = strstr(filename, CLIPFEED_DEMO_SUFFIX);
	if (suffix == nullptr || suffix[CLIPFEED_DEMO_SUFFIX_LEN] != '\0') {
		return 0;
	}

	copy = ozra_strdup(filename);
	if (copy != nullptr && ozra_vector_append(files, copy) != 0) {
		ozra_free(copy);
	}
	return 0;
}

/* Probes one demo file and appends its item to the result, or says why there is none. */
static void append_demo_item(struct ozra_discovery_result *result, const char *demos_dir,
	const char *filename)
{
	struct ozra_discovery_item *item;
	char *error = nullptr;

	item = probe_file(demos_dir, filename, &error);
	if (item != nullptr) {
		if (result->first == nullptr) {
			result->first = item;
		} else {
			result->last->entry.next = item;
		}
		result->last = item;
	} else if (error != nullptr) {
		ozra_log(OZRA_LOG_WARNING, "Probe failed for '%s': %s/%s\n", demos_dir, filename, error);
	}
	ozra_free(error);
}

/* Runs a probe instance on dir/filename; a new item, or NULL with *error set when it failed. */
static struct ozra_discovery_item *probe_file(const char *dir, const char *filename,
	char **error)
{
	struct ozra_discovery_item *item = nullptr;
	struct ozra_category *cfg;
	char why[CLIPFEED_FAULT_SIZE];
	char fullname[4096];
	void *impl = nullptr;
	int res;

	snprintf(fullname, sizeof(fullname), "%s/%s", dir, filename);
	ozra_debug(4, "Probing '%s'\n", fullname);

	cfg = make_probe_config(fullname);
	if (cfg == nullptr) {
		*error = ozra_strdup("Cannot make the probe configuration");
		return nullptr;
	}

	why[0] = '\0';
	res = open_device(cfg, nullptr, &impl, why);
	if (res < 0) {
		*error = why[0] != '\0' ? ozra_strdup(why) : dup_av_error(res);
	} else if (run_probe((struct file_device *)impl, error) == 0) {
		item = make_demo_item((struct file_device *)impl, fullname, filename);
	}

	/* The device borrows cfg, so it goes first. */
	if (impl != nullptr) {
		destroy(impl);
	}
	ozra_category_destroy(cfg);
	return item;
}

/* DEVIP the file, PROBE so that no frame rate is needed, FRAMERATE 0 so that nothing waits. */
static struct ozra_category *make_probe_config(const char *fullname)
{
	static const char *const names[] = { "DEVIP", "PROBE", "FRAMERATE" };
	const char *values[] = { fullname, "yes", "0" };
	struct ozra_category *cfg;
	struct ozra_variable *var;
	size_t i;

	cfg = ozra_category_new("", "", -1);
	if (cfg == nullptr) {
		return nullptr;
	}

	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		var = ozra_variable_new(names[i], values[i], "");
		if (var == nullptr) {
			ozra_category_destroy(cfg);
			return nullptr;
		}
		ozra_variable_append(cfg, var);
	}
	return cfg;
}

/* Plays the probe instance until its first picture or a reason to give up; 0 or -1 (*error). */
static int run_probe(struct file_device *dev, char **error)
{
	int res;

	dev->probe.start_time = time(nullptr);
	res = file_loop(dev, probe_fn, dev);
	if (dev->probe.decode_failures > 1) {
		ozra_log(OZRA_LOG_WARNING, "[%s] Decode frame failed for %llu frames in all\n",
			dev->fctx->url, (unsigned long long)dev->probe.decode_failures);
	}
	if (res < 0) {
		*error = dev->fault[0] != '\0' ? ozra_strdup(dev->fault) : dup_av_error(res);
		return -1;
	}

	if (dev->probe.error != nullptr) {
		*error = ozra_strdup(dev->probe.error);
		return -1;
	}
	return 0;
}

/* The item of a probed file: interface, path, name, streams and snapshot. */
static struct ozra_discovery_item *make_demo_item(struct file_device *dev, const char *fullname,
	const char *filename)
{
	struct ozra_discovery_stream *stream;
	struct ozra_discovery_item *item;
	AVFrame *picture = nullptr;
	const char *suffix;
	char label[4096];

	item = ozra_discovery_item_alloc();
	if (item == nullptr) {
		return nullptr;
	}

	ozra_string_field_set(item, interface, CLIPFEED_INTERFACE);
	ozra_string_field_set(item, addr, fullname);
	suffix = strstr(filename, CLIPFEED_DEMO_SUFFIX);
	if (suffix != nullptr) {
		snprintf(label, sizeof(label), "%.*s", (int)(suffix - filename), filename);
		ozra_string_field_set(item, name, label);
	}

	if (dev->astream != nullptr) {
		stream = make_stream(dev->astream);
		if (stream != nullptr) {
			stream->channels = dev->astream->codecpar->ch_layout.nb_channels;
			stream->sample_rate = dev->astream->codecpar->sample_rate;
			append_stream(&item->astreams, stream);
		}
	}

	if (dev->vstream != nullptr) {
		if (dev->probe.frame != nullptr) {
			picture = (AVFrame *)ozra_frame_get_data(dev->probe.frame, OZRA_FRAMEDATA_DECODED,
				nullptr);
		}
		stream = make_stream(dev->vstream);
		if (stream != nullptr) {
			stream->w = picture != nullptr ? picture->width : 0;
			stream->h = picture != nullptr ? picture->height : 0;
			ozra_debug(4, "Decoded frame size: %dx%d\n", stream->w, stream->h);
			append_stream(&item->vstreams, stream);
		}
		if (picture != nullptr) {
			make_snapshot(item, dev, picture);
		}
	}
	return item;
}

/* A zero-filled stream record named after the stream's codec (cut to 15 characters), or NULL. */
static struct ozra_discovery_stream *make_stream(const AVStream *st)
{
	struct ozra_discovery_stream *stream;

	stream = (struct ozra_discovery_stream *)ozra_calloc(1, sizeof(*stream));
	if (stream == nullptr) {
		return nullptr;
	}

	snprintf(stream->codec, sizeof(stream->codec), "%s", avcodec_get_name(st->codecpar->codec_id));
	return stream;
}

/* Hands a stream record to the item's vector; frees it when the vector cannot grow. */
static void append_stream(struct ozra_vector *streams, struct ozra_discovery_stream *stream)
{
	if (ozra_vector_append(streams, stream) != 0) {
		ozra_free(stream);
	}
}

/*
 * Encodes the decoded picture as a player shows it, as a JPEG of 320 lines and a width in
 * proportion, raised to a multiple of 32, into the item's jpg: turned as the stream's display
 * matrix says, and as wide as its pixels' aspect ratio makes it. A picture without height gives
 * no snapshot.
 */
static void make_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture)
{
	int quarter = display_quarter_turns(dev->vstream);
	AVRational sar = pixel_aspect_ratio(picture, dev->vstream);
	int lr_height = CLIPFEED_SNAPSHOT_HEIGHT;
	AVFrame *turned = nullptr;
	int64_t display_width;
	int lr_width;

	if (quarter != 0) {
		turned = turn_picture(picture, quarter, sar);
		if (turned != nullptr) {
			picture = turned;
			sar = turned->sample_aspect_ratio;
		}
	}
	display_width = snapshot_display_width(picture->width, sar);
	if (picture->height <= 0 || display_width <= 0) {
		av_frame_free(&turned);
		return;
	}

	lr_width = (int)(display_width * lr_height / picture->height);
	if (lr_width % CLIPFEED_SNAPSHOT_ALIGN != 0) {
		lr_width += CLIPFEED_SNAPSHOT_ALIGN - lr_width % CLIPFEED_SNAPSHOT_ALIGN;
	}
	ozra_debug(4, "Creating low res mjpg encoder %dx%d\n", lr_width, lr_height);
	encode_snapshot(item, dev, picture, lr_width, lr_height);
	av_frame_free(&turned);
}

/* The host's JPEG encoder on the picture, scaled to w x h, into the item's jpg. */
static void encode_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture, int w, int h)
{
	struct ozra_video_encoder *encoder;
	struct ozra_frame *f;
	size_t jpg_size = 0;
	void *jpg;

	encoder = ozra_video_encoder_create(dev->objid, OZRA_CODEC_MJPG, w, h);
	if (encoder == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Failed to create encoder\n");
		return;
	}

	f = ozra_frame_alloc(dev->fctx->url, OZRA_STREAM_LOW);
	if (f != nullptr) {
		ozra_frame_set_data(f, OZRA_FRAMEDATA_DECODED, picture, 0, OZRA_ALLOC_NONE);
		if (ozra_video_encoder_encode(encoder, f) != 0) {
			ozra_log(OZRA_LOG_ERROR, "Failed to get snapshot\n");
		} else {
			jpg = ozra_frame_get_data(f, OZRA_FRAMEDATA_ENCODED, &jpg_size);
			if (jpg != nullptr && jpg_size != 0) {
				item->jpg = (unsigned char *)ozra_malloc(jpg_size);
			}
			if (item->jpg != nullptr) {
				memcpy(item->jpg, jpg, jpg_size);
				item->jpg_size = jpg_size;
			}
		}
		ao2_t_cleanup(f, "clipfeed snapshot frame");
	}
	ozra_video_encoder_destroy(&encoder);
}

/*
 * Clockwise quarter turns (0 to 3) that the stream's display matrix asks a player to show its
 * pictures with; 0 without a matrix or for an angle that is not a multiple of 90 degrees.
 */
static int display_quarter_turns(const AVStream *st)
{
	const AVPacketSideData *sd = av_packet_side_data_get(st->codecpar->coded_side_data,
		st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
	double angle;
	int degrees;

	if (sd == nullptr || sd->size < 9 * sizeof(int32_t)) {
		return 0;
	}
	/* Counterclockwise, in -180..180 (NaN for a degenerate matrix, which fails both tests). */
	angle = av_display_rotation_get((const int32_t *)sd->data);
	if (!(angle >= -180.5 && angle <= 180.5)) {
		return 0;
	}
	degrees = (int)(angle < 0 ? angle - 0.5 : angle + 0.5);
	degrees = ((-degrees) % 360 + 360) % 360;
	return degrees % 90 == 0 ? degrees / 90 : 0;
}

/*
 * A copy of the picture turned clockwise by quarter turns, plane by plane, with the pixel aspect
 * ratio sar turned with it, or NULL when it cannot be made (a format that is neither planar nor
 * grey, or whose chroma would not fit a turn of 90 degrees; no memory). The caller frees it.
 */
static AVFrame *turn_picture(const AVFrame *src, int quarter, AVRational sar)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)src->format);
	bool sideways = quarter % 2 == 1;
	AVFrame *dst;

	/* One plane per component, or one component alone (grey pictures of 4:0:0 streams). */
	if (desc == nullptr
		|| ((desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 && desc->nb_components != 1)
		|| (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL)) != 0
		|| (sideways && desc->log2_chroma_w != desc->log2_chroma_h)) {
		return nullptr;
	}
	dst = av_frame_alloc();
	if (dst == nullptr) {
		return nullptr;
	}
	dst->format = src->format;
	dst->width = sideways ? src->height : src->width;
	dst->height = sideways ? src->width : src->height;
	dst->color_range = src->color_range;
	dst->colorspace = src->colorspace;
	dst->sample_aspect_ratio = sideways ? AVRational{ sar.den, sar.num } : sar;
	if (av_frame_get_buffer(dst, 0) != 0) {
		av_frame_free(&dst);
		return nullptr;
	}
	/* Components that share a plane (the interleaved chroma of NV12) turn with it once. */
	unsigned int planes_turned = 0;
	for (int c = 0; c < desc->nb_components; c++) {
		bool chroma = (c == 1 || c == 2) && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
		int w = chroma ? AV_CEIL_RSHIFT(src->width, desc->log2_chroma_w) : src->width;
		int h = chroma ? AV_CEIL_RSHIFT(src->height, desc->log2_chroma_h) : src->height;
		int plane = desc->comp[c].plane;

		if ((planes_turned & (1u << plane)) == 0) {
			turn_plane(src, dst, plane, desc->comp[c].step, w, h, quarter);
			planes_turned |= 1u << plane;
		}
	}
	return dst;
}

/* Copies one w x h plane of samples of step bytes from src to dst, turned by quarter turns. */
static void turn_plane(const AVFrame *src, AVFrame *dst, int plane, int step, int w, int h,
	int quarter)
{
	const uint8_t *from;
	int x, y, tx, ty;

	for (y = 0; y < h; y++) {
		from = src->data[plane] + (ptrdiff_t)y * src->linesize[plane];
		for (x = 0; x < w; x++) {
			tx = quarter == 1 ? h - 1 - y : quarter == 2 ? w - 1 - x : quarter == 3 ? y : x;
			ty = quarter == 1 ? x : quarter == 2 ? h - 1 - y : quarter == 3 ? w - 1 - x : y;
			memcpy(dst->data[plane] + (ptrdiff_t)ty * dst->linesize[plane] + (ptrdiff_t)tx * step,
				from + (ptrdiff_t)x * step, (size_t)step);
		}
	}
}

/* The aspect ratio of the decoded picture's pixels: its own, else the stream's (maybe unknown). */
static AVRational pixel_aspect_ratio(const AVFrame *picture, const AVStream *st)
{
	if (picture->sample_aspect_ratio.num > 0 && picture->sample_aspect_ratio.den > 0) {
		return picture->sample_aspect_ratio;
	}
	return st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0
		? st->sample_aspect_ratio
		: st->codecpar->sample_aspect_ratio;
}

/* The width at which a player shows a picture of that width and pixel ratio (square when unknown). */
static int64_t snapshot_display_width(int width, AVRational sar)
{
	if (sar.num <= 0 || sar.den <= 0) {
		return width;
	}
	return ((int64_t)width * sar.num + sar.den / 2) / sar.den;
}

/* The probe's frame callback: decodes frames until the first picture or the time-out. */
static void probe_fn(struct ozra_frame *frame, void *hint)
{
	struct file_device *dev = (struct file_device *)hint;
	enum AVCodecID id = dev->vstream->codecpar->codec_id;
	int res;

	if (time(nullptr) - dev->probe.start_time > CLIPFEED_PROBE_TIMEOUT) {
		ozra_log(OZRA_LOG_WARNING, "Stream timed out: %s\n", dev->fctx->url);
		stop_probe(dev, "Stream timed out");
		return;
	}

	if (dev->probe.decoder == nullptr) {
		dev->probe.decoder = ozra_video_decoder_create(dev->objid, stream_ozra_codec(dev),
			OZRA_DECODER_RATE_FULL, CLIPFEED_PROBE_DECODER_THREADS, 0);
		if (dev->probe.decoder == nullptr) {
			ozra_log(OZRA_LOG_ERROR, "Cannot create a %s decoder for '%s'\n",
				avcodec_get_name(id), dev->fctx->url);
			stop_probe(dev, "Cannot create the video decoder");
			return;
		}
	}

	res = ozra_video_decoder_decode(dev->probe.decoder, frame);
	if (res == AVERROR(EAGAIN)) {
		return;
	}
	if (res < 0) {
		if (dev->probe.decode_failures++ == 0) {
			ozra_log(OZRA_LOG_WARNING, "[%s] Decode frame failed\n", dev->fctx->url);
		}
		return;
	}

	if (ozra_frame_get_data(frame, OZRA_FRAMEDATA_DECODED, nullptr) != nullptr) {
		ao2_t_ref(frame, +1, "clipfeed probe picture");
		dev->probe.frame = frame;
		dev->stop_flag.store(1, std::memory_order_relaxed);
	}
}

/* Ends a probe with an error text of its own. */
static void stop_probe(struct file_device *dev, const char *error)
{
	if (dev->probe.error == nullptr) {
		dev->probe.error = ozra_strdup(error);
	}
	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* FFmpeg's text for an error code, as a host string that the caller frees. */
static char *dup_av_error(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE];

	av_make_error_string(text, sizeof(text), code);
	return ozra_strdup(text);
}

/* Creates an instance for the file named by DEVIP and opens its demuxer; 0, -1 or FFmpeg's code. */
static int init(struct ozra_category *cfg, const char *objid, void **impl)
{
	return open_device(cfg, objid, impl, nullptr);
}

/*
 * init, and when fault is not NULL (a buffer of CLIPFEED_FAULT_SIZE) the cause of a failure to
 * open the file in it, for the probe's error text.
 */
static int open_device(struct ozra_category *cfg, const char *objid, void **impl, char *fault)
{
	struct file_device *dev;
	void *mem;
	const char *path;
	int res;

	*impl = nullptr;
	path = ozra_variable_find(cfg, "DEVIP");
	if (path == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "DEVIP does not exist in the config\n");
		return -1;
	}

	if (ozra_variable_find(cfg, "PROBE") == nullptr
		&& ozra_variable_find(cfg, "FRAMERATE") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "FRAMERATE does not exist in the config\n");
		return -1;
	}

	mem = ozra_calloc(1, sizeof(struct file_device));
	if (mem == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate a device for '%s'\n", path);
		return -1;
	}

	dev = new (mem) file_device{};
	dev->cfg = cfg;
	dev->objid = objid;
	dev->astream_idx = -1;
	dev->vstream_idx = -1;
	dev->file_fd = -1;

	res = open_file_input(dev, path);
	if (res != 0) {
		if (fault != nullptr) {
			snprintf(fault, CLIPFEED_FAULT_SIZE, "%s", dev->fault);
		}
		dev->~file_device();
		ozra_free(dev);
		return res;
	}

	*impl = dev;
	return 0;
}

/*
 * Opens path and FFmpeg's demuxer on it, which reads only through read_file and seek_file.
 * 0, -1 or FFmpeg's code; on failure nothing of it stays open.
 */
static int open_file_input(struct file_device *dev, const char *path)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	uint8_t *io_buf;
	struct stat st;
	int res;

	dev->fctx = avformat_alloc_context();
	if (dev->fctx == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate a format context for '%s'\n", path);
		return -1;
	}

	ozra_debug(1, "Opening file: %s\n", path);
	/* Not blocking: opening a FIFO would wait for a writer; it is refused below. */
	dev->file_fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (dev->file_fd < 0 || fstat(dev->file_fd, &st) != 0) {
		set_fault(dev, "%s", strerror(errno));
		ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': %s\n", path, dev->fault);
		release_file_input(dev);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		set_fault(dev, "not a regular file");
		ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': not a regular file\n", path);
		release_file_input(dev);
		return -1;
	}
	dev->file_size = (size_t)st.st_size;

	res = check_sample_counts(dev, path);
	if (res != 0) {
		release_file_input(dev);
		return res;
	}

	/* Once the I/O context exists it owns the buffer. */
	io_buf = (uint8_t *)av_malloc(CLIPFEED_IO_BUF_SIZE);
	if (io_buf != nullptr) {
		dev->pb = avio_alloc_context(io_buf, CLIPFEED_IO_BUF_SIZE, 0, dev, read_file, nullptr,
			seek_file);
		if (dev->pb == nullptr) {
			av_free(io_buf);
		}
	}
	if (dev->pb == nullptr) {
		set_fault(dev, "out of memory");
		ozra_log(OZRA_LOG_ERROR, "Could alloc context for file: '%s'\n", path);
		release_file_input(dev);
		return -1;
	}

	/*
	 * Packets are played as the file stores them, so the demuxer runs no parser over them (it
	 * would only re-read their headers, at the cost of a zeroed copy of every packet).
	 * On failure FFmpeg frees the format context but leaves our own I/O context to us.
	 */
	dev->fctx->flags |= AVFMT_FLAG_NOPARSE;
	dev->fctx->pb = dev->pb;
	res = avformat_open_input(&dev->fctx, path, nullptr, nullptr);
	if (res != 0) {
		av_make_error_string(errbuf, sizeof(errbuf), res);
		set_fault(dev, "%s", errbuf);
		ozra_log(OZRA_LOG_ERROR, "Could not open file: '%s': %s (%d)\n", path, errbuf, res);
		release_file_input(dev);
		return res;
	}

	ozra_debug(1, "File opened %s\n", path);
	return 0;
}

/* Keeps the cause of a failure for the probe's error text. */
static void set_fault(struct file_device *dev, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(dev->fault, sizeof(dev->fault), fmt, ap);
	va_end(ap);
}

/*
 * Refuses an ISO/QuickTime file whose sample tables claim more samples than the file can hold,
 * before FFmpeg sizes its index by the claims: a sample takes at least one byte, and a constant
 * sample size times the count cannot exceed the file. The boxes are walked with reads of their
 * headers, through the same bounds checks as every other byte of the file, descending into the
 * boxes that hold sample tables. A file that does not start with a box, or boxes that do not
 * nest, are left to the demuxer to judge. 0, or AVERROR_INVALIDDATA (logged).
 */
static int check_sample_counts(struct file_device *dev, const char *path)
{
	struct file_box first;
	uint64_t seen = 0;
	int i;

	if (read_box(dev->file_fd, 0, dev->file_size, &first) != 0) {
		return 0;
	}
	for (i = 0; i < 4; i++) {
		uint8_t c = (uint8_t)(first.type >> (24 - 8 * i));
		if (c < 0x20 || c > 0x7e) {
			return 0;
		}
	}
	return check_boxes(dev, path, 0, dev->file_size, 0, &seen);
}

/* check_sample_counts over the boxes between offsets from and to, at a nesting depth. */
static int check_boxes(struct file_device *dev, const char *path, uint64_t from, uint64_t to,
	int depth, uint64_t *seen)
{
	static const uint32_t containers[] = { MKBETAG('m', 'o', 'o', 'v'), MKBETAG('t', 'r', 'a', 'k'),
		MKBETAG('m', 'd', 'i', 'a'), MKBETAG('m', 'i', 'n', 'f'), MKBETAG('s', 't', 'b', 'l'),
		MKBETAG('m', 'o', 'o', 'f'), MKBETAG('t', 'r', 'a', 'f') };
	struct file_box box;
	uint64_t at;
	int res;

	for (at = from; at < to; at = box.end) {
		if (++*seen > CLIPFEED_BOX_LIMIT || read_box(dev->file_fd, at, to, &box) != 0) {
			return 0;
		}
		for (uint32_t type : containers) {
			if (box.type == type && depth < CLIPFEED_BOX_DEPTH) {
				res = check_boxes(dev, path, box.body, box.end, depth + 1, seen);
				if (res != 0) {
					return res;
				}
			}
		}
		res = check_sample_box(dev, path, &box);
		if (res != 0) {
			return res;
		}
	}
	return 0;
}

/* The claim of one 'stsz', 'stz2' or 'trun' box against the file's size; other boxes pass. */
static int check_sample_box(struct file_device *dev, const char *path,
	const struct file_box *box)
{
	uint8_t head[12];
	struct nal_reader r = { .p = head, .left = 0 };
	uint32_t flags = 0, size = 0, count = 0;
	uint64_t n = box->end - box->body < sizeof(head) ? box->end - box->body : sizeof(head);
	char name[5];

	if (box->type != MKBETAG('s', 't', 's', 'z') && box->type != MKBETAG('s', 't', 'z', '2')
		&& box->type != MKBETAG('t', 'r', 'u', 'n')) {
		return 0;
	}
	if (pread(dev->file_fd, head, n, (off_t)box->body) != (ssize_t)n) {
		return 0;
	}
	r.left = (int64_t)n;
	/* stsz: flags, sample size, count; stz2: flags, field size, count; trun: flags, count. */
	if (nal_read_u32(&r, &flags) != 0 || nal_read_u32(&r, &size) != 0
		|| (box->type != MKBETAG('t', 'r', 'u', 'n') && nal_read_u32(&r, &count) != 0)) {
		return 0;
	}
	if (box->type == MKBETAG('t', 'r', 'u', 'n')) {
		count = size;
		size = 0;
	} else if (box->type == MKBETAG('s', 't', 'z', '2')) {
		size = 0;
	}

	if (count <= dev->file_size && (size == 0 || count <= dev->file_size / size)) {
		return 0;
	}
	snprintf(name, sizeof(name), "%c%c%c%c", (int)(box->type >> 24), (int)(box->type >> 16 & 0xff),
		(int)(box->type >> 8 & 0xff), (int)(box->type & 0xff));
	set_fault(dev, "it claims %u samples%s in a '%s' box, more than its %zu bytes can hold",
		(unsigned int)count, size > 1 ? " of constant size" : "", name, dev->file_size);
	ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': %s\n", path, dev->fault);
	return AVERROR_INVALIDDATA;
}

/*
 * The box at offset at, which must lie whole before limit (a size of 0 runs to limit, a size of
 * 1 is followed by a 64-bit size); 0, or -1 when there is no whole box there.
 */
static int read_box(int fd, uint64_t at, uint64_t limit, struct file_box *box)
{
	uint8_t head[16];
	struct nal_reader r = { .p = head, .left = 0 };
	uint64_t n = limit - at < sizeof(head) ? limit - at : sizeof(head);
	uint64_t size = 0, header = 8;
	uint32_t size32 = 0;
	ssize_t got;

	if (at >= limit || (got = pread(fd, head, n, (off_t)at)) < 8) {
		return -1;
	}
	r.left = got;
	if (nal_read_u32(&r, &size32) != 0 || nal_read_u32(&r, &box->type) != 0) {
		return -1;
	}
	size = size32;
	if (size32 == 1) {
		if (nal_read_u64(&r, &size) != 0) {
			return -1;
		}
		header = 16;
	} else if (size32 == 0) {
		size = limit - at;
	}
	if (size < header || size > limit - at) {
		return -1;
	}
	box->body = at + header;
	box->end = at + size;
	return 0;
}

/*
 * Releases whatever of the file input is open, latest first: the I/O context with the buffer it
 * holds now (FFmpeg may have replaced ours), the demuxer, the descriptor. Safe to call again.
 */
static void release_file_input(struct file_device *dev)
{
	if (dev->pb != nullptr) {
		if (dev->fctx != nullptr) {
			dev->fctx->pb = nullptr;
		}
		av_freep(&dev->pb->buffer);
		avio_context_free(&dev->pb);
	}

	avformat_close_input(&dev->fctx);

	if (dev->file_fd >= 0) {
		close(dev->file_fd);
		dev->file_fd = -1;
	}
}

/* I/O callback: up to buf_size bytes, never past the size taken at open. */
static int read_file(void *opaque, uint8_t *buf, int buf_size)
{
	struct file_device *dev = (struct file_device *)opaque;
	uint64_t amount;
	ssize_t got;

	if (buf_size < 0) {
		return AVERROR(EINVAL);
	}

	amount = (uint64_t)buf_size;
	if (dev->file_pos >= dev->file_size) {
		amount = 0;
	} else if (amount > dev->file_size - dev->file_pos) {
		amount = dev->file_size - dev->file_pos;
	}
	if (amount == 0) {
		return AVERROR_EOF;
	}

	got = read(dev->file_fd, buf, amount);
	if (got < 0) {
		return AVERROR(errno);
	}
	if (got == 0) {
		return AVERROR_EOF;
	}

	dev->file_pos += (uint64_t)got;
	return (int)got;
}

/*
 * I/O callback: AVSEEK_SIZE gives the size taken at open; SEEK_CUR and SEEK_END take offsets
 * forward only; anything else is SEEK_SET. A target outside 0..file_size is refused with -1;
 * success is 0, not the new position (FFmpeg only tests the sign).
 */
static int64_t seek_file(void *opaque, int64_t offset, int whence)
{
	struct file_device *dev = (struct file_device *)opaque;
	uint64_t base;
	int64_t target;

	if (whence == AVSEEK_SIZE) {
		return (int64_t)dev->file_size;
	}

	if (whence == SEEK_CUR || whence == SEEK_END) {
		base = whence == SEEK_CUR ? dev->file_pos : dev->file_size;
		if ((uint64_t)offset > (uint64_t)INT64_MAX - base) {
			return -1;
		}
		target = (int64_t)(base + (uint64_t)offset);
	} else {
		target = offset;
	}

	if (target < 0 || (uint64_t)target > dev->file_size) {
		return -1;
	}

	if (lseek(dev->file_fd, target, SEEK_SET) < 0) {
		return -1;
	}
	dev->file_pos = (uint64_t)target;
	return 0;
}

/*
 * The start operation: plays the file until stopped. 0 after a stop, a read error, a failed
 * rewind or a whole pass without a playable video packet; -1 for a negative FRAMERATE; a
 * negative FFmpeg code when the file has no playable video stream or no usable codec
 * configuration.
 */
static int file_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	struct file_device *dev = (struct file_device *)impl;
	const AVCodecParameters *par;
	struct file_schedule sched;
	const char *framerate;
	AVPacket *pkt;
	int res;

	res = choose_streams(dev);
	if (res != 0) {
		return res;
	}

	res = make_codec_config(dev);
	if (res != 0) {
		return res;
	}

	res = start_schedule(dev, &sched);
	if (res != 0) {
		return res;
	}
	par = dev->vstream->codecpar;
	framerate = ozra_variable_find(dev->cfg, "FRAMERATE");
	ozra_debug(4,
		"Started stream from '%s': %dx%d/%s, time base:%d/%d, extradata: %d (fps: %s)\n",
		dev->fctx->url, par->width, par->height, avcodec_get_name(par->codec_id),
		dev->vstream->time_base.num, dev->vstream->time_base.den, par->extradata_size,
		framerate != nullptr ? framerate : "0");

	pkt = av_packet_alloc();
	if (pkt == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate a packet for '%s'\n", dev->fctx->url);
		return AVERROR(ENOMEM);
	}

	play_packets(dev, pkt, &sched, process_frame, hint);
	av_packet_free(&pkt);
	return 0;
}

/*
 * The first H.264, H.265 or MJPEG video stream (an H.264 stream behind an H.265 one goes first)
 * and the first audio stream; 0 or AVERROR_STREAM_NOT_FOUND.
 */
static int choose_streams(struct file_device *dev)
{
	const AVCodecParameters *par;
	char found[CLIPFEED_FAULT_SIZE / 2] = "";
	unsigned int i;

	for (i = 0; i < dev->fctx->nb_streams; i++) {
		par = dev->fctx->streams[i]->codecpar;
		if (par->codec_type == AVMEDIA_TYPE_VIDEO && dev->vstream != nullptr) {
			if (par->codec_id == AV_CODEC_ID_H264
				&& dev->vstream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
				dev->vstream = dev->fctx->streams[i];
				dev->vstream_idx = (int)i;
			}
		} else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
			if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC
				|| par->codec_id == AV_CODEC_ID_MJPEG) {
				dev->vstream = dev->fctx->streams[i];
				dev->vstream_idx = (int)i;
			} else {
				ozra_log(OZRA_LOG_NOTICE, "Skipping incompatible video codec: %s\n",
					avcodec_get_name(par->codec_id));
				snprintf(found + strlen(found), sizeof(found) - strlen(found), "%s%s",
					found[0] != '\0' ? ", " : "", avcodec_get_name(par->codec_id));
			}
		} else if (par->codec_type == AVMEDIA_TYPE_AUDIO && dev->astream == nullptr) {
			dev->astream = dev->fctx->streams[i];
			dev->astream_idx = (int)i;
		}
	}

	if (dev->vstream == nullptr) {
		if (found[0] != '\0') {
			set_fault(dev, "no H.264, H.265 or MJPEG video stream (found: %s)", found);
		} else {
			set_fault(dev, "no video stream");
		}
		ozra_log(OZRA_LOG_ERROR, "We did not find any known video stream\n");
		return AVERROR_STREAM_NOT_FOUND;
	}
	/* Only the video stream is played: the demuxer skips the others' packets unread. */
	for (unsigned int k = 0; k < dev->fctx->nb_streams; k++) {
		if ((int)k != dev->vstream_idx) {
			dev->fctx->streams[k]->discard = AVDISCARD_ALL;
		}
	}
	return 0;
}

/* The device's codec configuration from the stream's avcC or hvcC record; MJPEG needs none. */
static int make_codec_config(struct file_device *dev)
{
	const AVCodecParameters *par = dev->vstream->codecpar;

	if (!stream_has_nal_units(dev)) {
		return 0;
	}

	if (par->extradata == nullptr || par->extradata_size <= 0) {
		set_fault(dev, "no codec configuration for its %s video stream",
			avcodec_get_name(par->codec_id));
		ozra_log(OZRA_LOG_ERROR, "Codec extradata not found\n");
		return AVERROR_STREAM_NOT_FOUND;
	}
	return convert_codec_config(dev, par->extradata, par->extradata_size);
}

/*
 * Turns the stream's configuration record (avcC: its first SPS and first PPS; hvcC: every VPS,
 * SPS and PPS, in that order) into Annex B units in a new reference-counted buffer; 0,
 * AVERROR_INVALIDDATA for a record that is refused (logged), or AVERROR(ENOMEM).
 */
static int convert_codec_config(struct file_device *dev, const uint8_t *data, int size)
{
	struct nal_config cfg;
	const char *fault = "";
	uint8_t *out;
	int res;

	res = stream_nal_codec(dev) == NAL_CODEC_HEVC ? nal_read_hvcc(data, size, &cfg, &fault)
						       : nal_read_avcc(data, size, &cfg, &fault);
	if (res != 0) {
		return reject_config(dev, fault);
	}

	out = (uint8_t *)ao2_t_alloc((size_t)cfg.annexb_size, nullptr, "clipfeed codec configuration");
	if (out == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate the codec configuration of '%s'\n",
			dev->fctx->url);
		return AVERROR(ENOMEM);
	}
	nal_write_annexb(&cfg, out);

	if (dev->extradata != nullptr) {
		ao2_t_ref(dev->extradata, -1, "clipfeed codec configuration replaced");
	}
	dev->extradata = out;
	dev->extradata_size = (int)cfg.annexb_size;
	return 0;
}

/* H.265 for an HEVC stream, H.264 for any other: how its packets' units are read. */
static enum nal_codec stream_nal_codec(const struct file_device *dev)
{
	return dev->vstream->codecpar->codec_id == AV_CODEC_ID_HEVC ? NAL_CODEC_HEVC : NAL_CODEC_H264;
}

/* Whether the stream is one of NAL units (H.264 or H.265), whose packets are rewritten. */
static bool stream_has_nal_units(const struct file_device *dev)
{
	enum AVCodecID id = dev->vstream->codecpar->codec_id;

	return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
}

/* The host's name for the stream's codec: H.264, H.265, MJPEG, or unknown for any other. */
static enum ozra_codec stream_ozra_codec(const struct file_device *dev)
{
	enum AVCodecID id = dev->vstream->codecpar->codec_id;

	return id == AV_CODEC_ID_H264 ? OZRA_CODEC_H264
		: id == AV_CODEC_ID_HEVC  ? OZRA_CODEC_HEVC
		: id == AV_CODEC_ID_MJPEG ? OZRA_CODEC_MJPG
					  : OZRA_CODEC_UNKNOWN;
}

/* Logs why the file's configuration record is refused; AVERROR_INVALIDDATA. */
static int reject_config(struct file_device *dev, const char *fault)
{
	set_fault(dev, "invalid codec configuration: %s", fault);
	ozra_log(OZRA_LOG_ERROR, "Invalid codec extradata in file '%s': %s\n", dev->fctx->url, fault);
	return AVERROR_INVALIDDATA;
}

/*
 * The schedule that FRAMERATE asks for, starting now: "file", or a rate that gives the interval
 * (0 or text that is not a number: no pacing). 0, or -1 for a rate that is refused (logged).
 */
static int start_schedule(struct file_device *dev, struct file_schedule *sched)
{
	const char *value = ozra_variable_find(dev->cfg, "FRAMERATE");
	int64_t interval_us = 0;

	*sched = file_schedule{};
	sched->first_dts = AV_NOPTS_VALUE;
	sched->pass.first_dts = AV_NOPTS_VALUE;
	sched->frame_pts = ozra_tvnow();
	sched->start = sched->frame_pts;

	if (value != nullptr && strcmp(value, "file") == 0) {
		sched->pacing = PACING_FILE;
		return 0;
	}
	if (value != nullptr && read_framerate(value, &interval_us) != 0) {
		ozra_log(OZRA_LOG_ERROR,
			"Invalid FRAMERATE '%s' for file '%s': a rate must not be negative and a ratio "
			"needs a denominator other than 0\n",
			value, dev->fctx->url);
		return -1;
	}
	sched->pacing = interval_us > 0 ? PACING_INTERVAL : PACING_OFF;
	sched->frame_fps.tv_sec = (time_t)(interval_us / 1000000);
	sched->frame_fps.tv_usec = (suseconds_t)(interval_us % 1000000);
	return 0;
}

/*
 * Reads a frame rate, as an integer ("25"), a decimal ("29.97") or a ratio ("30000/1001"), like
 * atoi reads an integer: leading blanks skipped, text after the number ignored, no number at all
 * read as 0. *interval_us becomes 1000000 / rate rounded down (for an integer, 1000000 / n
 * exactly), 0 for a rate of 0 or one above 1000000. -1 for a negative rate or a ratio over 0.
 */
static int read_framerate(const char *text, int64_t *interval_us)
{
	static constexpr uint64_t limit = 1000000000000ull; /* digits beyond this are dropped */
	uint64_t num = 0, den = 1, ratio_den = 0;
	bool negative = false;
	const char *p = text;

	*interval_us = 0;
	while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
		p++;
	}
	if (*p == '+' || *p == '-') {
		negative = *p == '-';
		p++;
	}
	for (; *p >= '0' && *p <= '9'; p++) {
		num = num < limit ? num * 10 + (uint64_t)(*p - '0') : num;
	}
	if (*p == '.') {
		for (p++; *p >= '0' && *p <= '9'; p++) {
			if (num < limit && den < limit) {
				num = num * 10 + (uint64_t)(*p - '0');
				den *= 10;
			}
		}
	} else if (*p == '/' && p[1] >= '0' && p[1] <= '9') {
		for (p++; *p >= '0' && *p <= '9'; p++) {
			ratio_den = ratio_den < limit ? ratio_den * 10 + (uint64_t)(*p - '0') : ratio_den;
		}
		if (ratio_den == 0) {
			return -1;
		}
		den = ratio_den;
	}

	if (num == 0) {
		return 0;
	}
	if (negative) {
		return -1;
	}
	/* 1000000 * den / num without overflow: den stays below 10^12, num at least 1. */
	*interval_us = (int64_t)((unsigned __int128)1000000 * den / num);
	return 0;
}

/*
 * Reads and delivers packets until stopped, a read fails, a rewind fails, or a pass from the
 * start of the file to its end yields no playable video packet (a video stream without packets,
 * or of nothing but bad ones, which would otherwise be read for ever).
 */
static void play_packets(struct file_device *dev, AVPacket *pkt, struct file_schedule *sched,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	struct timeval now;
	int res;

	while (dev->stop_flag.load(std::memory_order_relaxed) == 0) {
		res = av_read_frame(dev->fctx, pkt);
		if (res == AVERROR_EOF) {
			ozra_debug(8, "EOF!\n");
			if (end_pass(dev, sched) != 0 || rewind_file(dev, sched->first_dts) != 0) {
				return;
			}
			continue;
		}
		if (res < 0) {
			av_make_error_string(errbuf, sizeof(errbuf), res);
			ozra_log(OZRA_LOG_ERROR, "Could not read the frame from file '%s': %s (%d)\n",
				dev->fctx->url, errbuf, res);
			return;
		}

		if (pkt->stream_index != dev->vstream_idx) {
			av_packet_unref(pkt);
			continue;
		}
		if (!sched->first_seen) {
			sched->first_seen = true;
			sched->first_dts = pkt->dts;
		}
		sched->pass.packets++;

		if (sched->pacing == PACING_FILE) {
			wait_file_slot(dev, sched, pkt);
		}
		res = deliver_packet(dev, pkt, sched, process_frame, hint, &now);
		av_packet_unref(pkt);
		if (res == 0) {
			pace_frame(dev, sched, now);
			sched->fnum++;
		}
	}
}

/*
 * Closes a pass at the end of the file: says how many packets it left out (once, while passes
 * keep leaving out the same number) and sets the file pacing up for the next pass. -1 when the
 * pass delivered nothing, which ends the loop.
 */
static int end_pass(struct file_device *dev, struct file_schedule *sched)
{
	struct file_pass *pass = &sched->pass;

	if (pass->packets == 0) {
		ozra_log(OZRA_LOG_ERROR, "No video packet in a whole pass of file '%s'\n",
			dev->fctx->url);
		return -1;
	}
	if (pass->skipped == pass->packets) {
		ozra_log(OZRA_LOG_ERROR,
			"No playable video packet in a whole pass of file '%s': all %llu skipped\n",
			dev->fctx->url, (unsigned long long)pass->skipped);
		return -1;
	}
	if (pass->skipped != 0 && pass->skipped != pass->reported) {
		ozra_log(OZRA_LOG_WARNING, "Skipped %llu of %llu video packets in a pass of file '%s'\n",
			(unsigned long long)pass->skipped, (unsigned long long)pass->packets,
			dev->fctx->url);
		pass->reported = pass->skipped;
	}

	sched->pass_offset_us = sched->last_offset_us + sched->last_step_us;
	pass->packets = 0;
	pass->skipped = 0;
	pass->first_dts = AV_NOPTS_VALUE;
	return 0;
}
/*
 * Seeks back to the first video packet of the file, the one the first pass began with, whatever
 * its time stamp: trimmed clips start with a key frame before time 0 of their edit list, and
 * others at a time after 0. 0, or FFmpeg's code after logging it.
 */
static int rewind_file(struct file_device *dev, int64_t first_dts)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	int64_t target = first_dts != AV_NOPTS_VALUE ? first_dts : 0;
	int res;

	/* The latest key frame at or before the target; before the first one, the first. */
	res = avformat_seek_file(dev->fctx, dev->vstream_idx, INT64_MIN, target, target, 0);
	if (res < 0) {
		av_make_error_string(errbuf, sizeof(errbuf), res);
		ozra_log(OZRA_LOG_ERROR, "Cannot rewind file '%s': %s (%d)\n", dev->fctx->url, errbuf,
			res);
		return res;
	}
	return 0;
}

/*
 * Turns one video packet into a frame for the host (H.264: from its first slice on, in Annex B
 * form) and dumps it while debugging; *now is when the frame was built. 0, or 1 when the packet
 * was left out as unplayable.
 */
static int deliver_packet(struct file_device *dev, AVPacket *pkt, struct file_schedule *sched,
	ozra_device_process_frame_fn process_frame, void *hint, struct timeval *now)
{
	struct ozra_frame *frame;
	int64_t start = 0;
	size_t s;

	if (stream_has_nal_units(dev)) {
		start = find_frame_start(dev, pkt, sched);
		if (start < 0) {
			return 1;
		}
	}
	s = (size_t)(pkt->size - start);

	*now = ozra_tvnow();
	frame = create_video_frame(dev, pkt->data + start, s, *now);
	if (frame != nullptr) {
		if (dev->stop_flag.load(std::memory_order_relaxed) == 0) {
			process_frame(frame, hint);
		}
		ao2_t_cleanup(frame, "clipfeed frame handed over");
	}

	if (dev->debug_enabled.load(std::memory_order_relaxed) != 0) {
		dump_frame(dev, pkt, start, s, *now, sched);
	}
	return 0;
}

/*
 * Where the frame of an H.264 or H.265 packet starts, or -1 (logged) when the packet is left out.
 * A packet of length fields that chain exactly to its end has every length field from its first
 * picture unit (an H.264 slice, an H.265 VCL unit) on rewritten as a start code, in place; a
 * packet that already carries start codes (some muxers write them) is handed over as it is, from
 * its first picture unit on; any other packet, and one without a picture unit, is left out.
 */
static int64_t find_frame_start(struct file_device *dev, AVPacket *pkt,
	struct file_schedule *sched)
{
	enum nal_codec codec = stream_nal_codec(dev);
	int64_t start;

	if (nal_lengths_chain(pkt->data, pkt->size)) {
		start = nal_find_first_vcl(codec, pkt->data, pkt->size);
		if (start < 0) {
			skip_packet(dev, pkt, sched, "it holds no slice");
			return -1;
		}
		nal_rewrite_length_fields(pkt->data, pkt->size, start);
		return start;
	}

	start = nal_find_annexb_vcl(codec, pkt->data, pkt->size);
	if (start >= 0) {
		if (!sched->annexb_noted) {
			ozra_log(OZRA_LOG_NOTICE,
				"Packets of file '%s' carry start codes in place of length fields: they go "
				"out as they are\n",
				dev->fctx->url);
			sched->annexb_noted = true;
		}
		return start;
	}
	skip_packet(dev, pkt, sched,
		pkt->size > 4 && pkt->data[0] == 0 && pkt->data[1] == 0
				&& (pkt->data[2] == 1 || (pkt->data[2] == 0 && pkt->data[3] == 1))
			? "it holds no slice"
			: "its length fields do not chain to its end");
	return -1;
}

/* Counts a packet left out; the first of the first pass that leaves any out is described. */
static void skip_packet(struct file_device *dev, const AVPacket *pkt,
	struct file_schedule *sched, const char *why)
{
	sched->pass.skipped++;
	if (sched->pass.skipped == 1 && sched->pass.reported == 0) {
		ozra_log(OZRA_LOG_WARNING,
			"Skipping a video packet of %d bytes at byte %lld of file '%s': %s\n", pkt->size,
			(long long)pkt->pos, dev->fctx->url, why);
	}
}

/*
 * PACING_INTERVAL: sleeps until the slot of this frame (measured from when its packet was taken
 * up) and moves the slot on by one interval. The wait never exceeds one interval, so a wall
 * clock set back does not stall the camera.
 */
static void pace_frame(struct file_device *dev, struct file_schedule *sched, struct timeval now)
{
	int64_t interval = ozra_tvdiff_us(sched->frame_fps, {});
	int64_t wait;

	if (sched->pacing != PACING_INTERVAL) {
		return;
	}

	wait = ozra_tvdiff_us(sched->frame_pts, now);
	sleep_unless_stopped(dev, wait > interval ? interval : wait);
	sched->frame_pts = ozra_tvadd(sched->frame_pts, sched->frame_fps);
}

/*
 * PACING_FILE: sleeps until the packet's slot, start + (its dts - the first dts of the pass),
 * passes following each other without a gap. A step back in time goes out at once, and a step
 * forward of more than CLIPFEED_MAX_FILE_STEP_US is cut to that (a broken time stamp or a wall
 * clock set back does not stall the camera); later slots move with it.
 */
static void wait_file_slot(struct file_device *dev, struct file_schedule *sched,
	const AVPacket *pkt)
{
	const AVRational us = { 1, 1000000 };
	struct file_pass *pass = &sched->pass;
	int64_t offset, step, wait;

	if (pkt->dts == AV_NOPTS_VALUE) {
		offset = sched->last_offset_us + sched->last_step_us;
	} else {
		if (pass->first_dts == AV_NOPTS_VALUE) {
			pass->first_dts = pkt->dts;
		}
		offset = sched->pass_offset_us
			+ av_rescale_q(pkt->dts - pass->first_dts, dev->vstream->time_base, us);
	}
	if (sched->file_slots++ != 0) {
		step = offset - sched->last_offset_us;
		if (step < 0 || step > CLIPFEED_MAX_FILE_STEP_US) {
			step = step < 0 ? 0 : CLIPFEED_MAX_FILE_STEP_US;
			sched->pass_offset_us += sched->last_offset_us + step - offset;
			offset = sched->last_offset_us + step;
		}
		sched->last_step_us = step;
	}
	if (pkt->duration > 0) {
		sched->last_step_us = av_rescale_q(pkt->duration, dev->vstream->time_base, us);
	}
	sched->last_offset_us = offset;

	wait = offset - ozra_tvdiff_us(ozra_tvnow(), sched->start);
	sleep_unless_stopped(dev, wait > CLIPFEED_MAX_FILE_STEP_US ? CLIPFEED_MAX_FILE_STEP_US : wait);
}

/* Sleeps us microseconds (nothing when not positive), looking at the stop flag every 100 ms. */
static void sleep_unless_stopped(struct file_device *dev, int64_t us)
{
	int64_t slice;

	while (us > 0 && dev->stop_flag.load(std::memory_order_relaxed) == 0) {
		slice = us > CLIPFEED_SLEEP_SLICE_US ? CLIPFEED_SLEEP_SLICE_US : us;
		usleep((useconds_t)slice);
		us -= slice;
	}
}
/* Verbose dump of a packet as read and of the unit handed to the builder, 80 bytes each. */
static void dump_frame(struct file_device *dev, const AVPacket *pkt, int64_t start, size_t s,
	struct timeval now, const struct file_schedule *sched)
{
	const char *objid = dev->objid != nullptr ? dev->objid : "";
	struct ozra_str *text;

	text = ozra_str_create(CLIPFEED_DUMP_INIT_SIZE);
	if (text == nullptr) {
		return;
	}

	ozra_str_append(&text, 0, "\n[%s][%08ld]IN: %ld, size: %d, key: %d, data: ", objid,
		(long)sched->fnum, (long)pkt->pts, pkt->size, pkt->flags);
	append_hex(&text, pkt->data, (size_t)pkt->size);
	ozra_str_append(&text, 0, "\n[%s][%08ld]OUT: %ld.%d (now: %ld.%d), size: %d, data: ", objid,
		(long)sched->fnum, (long)sched->frame_pts.tv_sec, (int)sched->frame_pts.tv_usec,
		(long)now.tv_sec, (int)now.tv_usec, (int)s);
	append_hex(&text, pkt->data + start, s);

	ozra_verbose("%s\n", ozra_str_buffer(text));
	ozra_free(text);
}

static void append_hex(struct ozra_str **text, const uint8_t *p, size_t n)
{
	size_t i;

	for (i = 0; i < n && i < CLIPFEED_DUMP_BYTES; i++) {
		ozra_str_append(text, 0, "%02x ", p[i]);
	}
}

/*
 * A host frame of one access unit: for H.264 and H.265 the timestamp SEI unit and then the unit,
 * with the device's codec configuration attached; other codecs' units unchanged. NULL when it cannot be
 * allocated (nothing is left allocated then).
 */
static struct ozra_frame *create_video_frame(struct file_device *dev, uint8_t *p, size_t s,
	struct timeval pts)
{
	struct ozra_frame *frame;
	size_t size = 0;
	uint8_t *buf;

	frame = ozra_frame_alloc(dev->objid, OZRA_STREAM_FULL);
	if (frame == nullptr) {
		return nullptr;
	}

	if (s > (size_t)INT_MAX) {
		ao2_t_cleanup(frame, "clipfeed frame too large");
		return nullptr;
	}
	buf = (uint8_t *)ao2_t_alloc(s + CLIPFEED_FRAME_HEADROOM, nullptr, "clipfeed frame data");
	if (buf == nullptr) {
		ao2_t_cleanup(frame, "clipfeed frame without data");
		return nullptr;
	}

	if (stream_has_nal_units(dev)) {
		size = nal_write_timestamp_sei(stream_nal_codec(dev), buf, pts);
	}
	if (s != 0) {
		memcpy(buf + size, p, s);
	}
	size += s;

	if (attach_codec_config(dev, frame) != 0
		|| ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, buf, size, OZRA_ALLOC_REF) != 0) {
		ao2_t_cleanup(buf, "clipfeed frame data not attached");
		ao2_t_cleanup(frame, "clipfeed frame not built");
		return nullptr;
	}

	if (stream_ozra_codec(dev) != OZRA_CODEC_UNKNOWN) {
		ozra_frame_set_codec(frame, stream_ozra_codec(dev));
	}
	ozra_frame_set_pts(frame, pts);
	return frame;
}

/* Shares the device's codec configuration with the frame, which holds a reference of its own. */
static int attach_codec_config(struct file_device *dev, struct ozra_frame *frame)
{
	if (dev->extradata_size == 0) {
		return 0;
	}

	if (ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, dev->extradata,
		    (size_t)dev->extradata_size, OZRA_ALLOC_NONE) != 0
		|| ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_DEVICE,
			ozraframe_custom_destructor, dev->extradata) != 0) {
		return -1;
	}
	ao2_t_ref(dev->extradata, +1, "clipfeed codec configuration of a frame");
	return 0;
}

/* Frame destructor: gives back the frame's reference to the codec configuration. */
static void ozraframe_custom_destructor(struct ozra_frame *_f, void *data)
{
	(void)_f;
	ao2_t_ref(data, -1, "clipfeed frame gone");
}

/* Switches the per-frame dump on or off; every other message is ignored. Always 0. */
static int control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	struct file_device *dev = (struct file_device *)impl;

	(void)error;
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != nullptr) {
		dev->debug_enabled.store(ctl->dbg->enabled, std::memory_order_relaxed);
	}
	return 0;
}

/* Asks the loop to return; does not wait for it. */
static void stop(void *impl)
{
	struct file_device *dev = (struct file_device *)impl;

	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* Frees the instance and everything it holds; the loop must have returned. */
static void destroy(void *impl)
{
	struct file_device *dev = (struct file_device *)impl;

	release_file_input(dev);

	if (dev->extradata != nullptr) {
		ao2_t_ref(dev->extradata, -1, "clipfeed device gone");
		dev->extradata = nullptr;
	}

	if (dev->probe.frame != nullptr) {
		ao2_t_cleanup(dev->probe.frame, "clipfeed probe picture");
	}
	if (dev->probe.decoder != nullptr) {
		ozra_video_decoder_destroy(&dev->probe.decoder);
	}
	if (dev->probe.error != nullptr) {
		ozra_free(dev->probe.error);
	}

	dev->~file_device();
	ozra_free(dev);
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_CAMERA,
	.name = CLIPFEED_INTERFACE,
	.discovery = discovery,
	.probe = nullptr,
	.init = init,
	.start = file_loop,
	.control = control,
	.stats = nullptr,
	.stop = stop,
	.destroy = destroy,
	.entry = { .next = nullptr },
};

/* Registers the interface; the module loads whatever the registration says. */
static enum ozra_module_load_result load_module(void)
{
	ozra_device_interface_register(&iface);
	return OZRA_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	ozra_device_interface_unregister(&iface);
	return 0;
}

static struct ozra_module_info __mod_info = {
	.self = nullptr,
	.load = load_module,
	.reload = nullptr,
	.unload = unload_module,
	.name = "clipfeed",
	.description = "DEMO cameras support",
	.flags = OZRA_MODFLAG_LOAD_ORDER,
	.buildopt_sum = OZRA_BUILDOPT_SUM,
	.load_pri = OZRA_MODPRI_CORE,
	.requires_ = "extconfig",
	.optional_modules = nullptr,
	.enhances = nullptr,
	.reserved1 = nullptr,
	.reserved2 = nullptr,
	.reserved3 = nullptr,
	.reserved4 = nullptr,
	.support_level = OZRA_MODULE_SUPPORT_EXTENDED,
};

/* A test program that compiles this file in to reach its functions leaves the registration out. */
#ifndef CLIPFEED_NO_MODULE_ENTRY

__attribute__((constructor)) static void __reg_module(void)
{
	ozra_module_register(&__mod_info);
}

__attribute__((destructor)) static void __unreg_module(void)
{
	ozra_module_unregister(&__mod_info);
}

#endif

extern "C" __attribute__((visibility("default"))) struct ozra_module *__internal_clipfeed_self(void)
{
	return __mod_info.self;
}
