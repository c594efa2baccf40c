/*
 * clip_discovery: the demo files offered to the host, each probed by playing it as a device until
 * its first picture decodes (see clip_discovery.h). Several files are probed at once, on worker
 * threads bounded by the CPUs the process may run on; the document keeps the files' order.
 */
#include "clip_discovery.h"

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "clip_play.h"

static constexpr const char *CLIPFEED_DEMO_DIR = "RovaDemos"; /* under $HOME */
static constexpr const char *CLIPFEED_DEMO_SUFFIX = ".mov";   /* must end a demo file's name */
static constexpr size_t CLIPFEED_DEMO_SUFFIX_LEN = 4;
static constexpr time_t CLIPFEED_PROBE_TIMEOUT = 2;    /* whole seconds a probe may go beyond */
static constexpr int CLIPFEED_PROBE_DECODER_THREADS = 3;
static constexpr int CLIPFEED_SNAPSHOT_HEIGHT = 320;   /* lines of the discovery snapshot */
static constexpr int CLIPFEED_SNAPSHOT_ALIGN = 32;     /* its width is a multiple of this */
static constexpr time_t CLIPFEED_PROGRESS_EVERY = 5;  /* seconds between a long discovery's notes */
static constexpr size_t CLIPFEED_PROBE_THREADS_MAX = 64; /* worker threads of a discovery at most */

/* One demo file's probe: its result, filled in by the worker that took it. */
struct demo_probe {
	const char *filename;              /* borrowed from the list of files */
	struct ozra_discovery_item *item;  /* the item, or NULL when the probe failed */
	char *error;                       /* why it failed (host string), or NULL */
};

/* The probes of one discovery, shared by its workers. */
struct demo_probes {
	const char *demos_dir;
	device_probe_clock_fn clock;
	struct demo_probe *files; /* count of them, in the document's order */
	size_t count;
	std::atomic<size_t> next;  /* the next file a worker takes */
	pthread_mutex_t lock;
	pthread_cond_t changed;    /* on the monotonic clock */
	size_t done;               /* under lock */
};

static int scan_demo_files(const char *dir_name, const char *filename, void *obj);
static void probe_all(struct demo_probes *probes);
static void *probe_worker(void *arg);
static size_t probe_thread_count(size_t files);
static void append_demo_item(struct ozra_discovery_result *result, const char *demos_dir,
	struct demo_probe *probe);
static struct ozra_discovery_item *probe_file(const char *dir, const char *filename,
	device_probe_clock_fn clock, char **error);
static struct ozra_category *make_probe_config(const char *fullname);
static int run_probe(struct file_device *dev, device_probe_clock_fn clock, char **error);
static struct ozra_discovery_item *make_demo_item(struct file_device *dev, const char *fullname,
	const char *filename);
static struct ozra_discovery_stream *make_stream(const AVStream *st);
static void append_stream(struct ozra_vector *streams, struct ozra_discovery_stream *stream);
static void encode_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture, int w, int h);
static int display_quarter_turns(const AVStream *st);
static AVFrame *turn_snapshot_picture(const AVFrame *picture, int quarter, AVRational sar,
	const char *url);
static bool layout_turns(const AVPixFmtDescriptor *desc, int quarter);
static AVFrame *convert_for_turn(const AVFrame *src, char *why, size_t why_size);
static enum AVPixelFormat turnable_format(const AVPixFmtDescriptor *desc);
static enum AVPixelFormat plain_yuv_twin(enum AVPixelFormat format);
static AVRational pixel_aspect_ratio(const AVFrame *picture, const AVStream *st);
static void turn_plane(const AVFrame *src, AVFrame *dst, int plane, int step, int w, int h,
	int quarter);
static int64_t snapshot_display_width(int width, AVRational sar);
static void seek_first_sync_sample(struct file_device *dev);
static int64_t first_sync_sample(AVStream *st);
static void stop_probe(struct file_device *dev, const char *error);
static time_t probe_clock_now(const struct file_device *dev);

struct ozra_discovery_result *discovery_find(device_probe_clock_fn clock)
{
	struct ozra_discovery_result *result;
	struct ozra_vector_string files;
	struct demo_probes probes;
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

	probes.demos_dir = demos_dir;
	probes.clock = clock;
	probes.count = ozra_vector_size(&files);
	probes.files = (struct demo_probe *)ozra_calloc(probes.count + 1, sizeof(struct demo_probe));
	if (probes.files == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate the probes of '%s'\n", demos_dir);
		probes.count = 0;
	}
	for (i = 0; i < probes.count; i++) {
		probes.files[i].filename = ozra_vector_get(&files, i);
	}
	probe_all(&probes);
	for (i = 0; i < probes.count; i++) {
		append_demo_item(result, demos_dir, &probes.files[i]);
	}
	ozra_free(probes.files);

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

/*
 * Probes every file, on as many worker threads as there are CPUs to run on (at most one a file;
 * the caller's thread when a thread cannot be started), saying how far it got every few seconds
 * while it lasts. Returns when every probe has ended; each is bounded in time by its clock.
 */
static void probe_all(struct demo_probes *probes)
{
	pthread_t workers[CLIPFEED_PROBE_THREADS_MAX];
	size_t wanted = probe_thread_count(probes->count), started = 0, k;
	pthread_condattr_t attr;
	struct timespec report_at;

	probes->next.store(0);
	probes->done = 0;
	pthread_mutex_init(&probes->lock, nullptr);
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&probes->changed, &attr);
	pthread_condattr_destroy(&attr);

	while (started < wanted && pthread_create(&workers[started], nullptr, probe_worker, probes) == 0) {
		started++;
	}
	if (started == 0) {
		probe_worker(probes); /* no thread to be had: one file after another */
	}

	pthread_mutex_lock(&probes->lock);
	clock_gettime(CLOCK_MONOTONIC, &report_at);
	report_at.tv_sec += CLIPFEED_PROGRESS_EVERY;
	while (probes->done < probes->count) {
		if (pthread_cond_timedwait(&probes->changed, &probes->lock, &report_at) == ETIMEDOUT) {
			ozra_log(OZRA_LOG_NOTICE, "Discovery: %zu of %zu demo files of '%s' probed\n",
				probes->done, probes->count, probes->demos_dir);
			report_at.tv_sec += CLIPFEED_PROGRESS_EVERY;
		}
	}
	pthread_mutex_unlock(&probes->lock);

	for (k = 0; k < started; k++) {
		pthread_join(workers[k], nullptr);
	}
	pthread_cond_destroy(&probes->changed);
	pthread_mutex_destroy(&probes->lock);
}

/* A worker: probes the next file not yet taken until there is none. */
static void *probe_worker(void *arg)
{
	struct demo_probes *probes = (struct demo_probes *)arg;
	size_t i;

	while ((i = probes->next.fetch_add(1)) < probes->count) {
		struct demo_probe *probe = &probes->files[i];

		probe->item = probe_file(probes->demos_dir, probe->filename, probes->clock, &probe->error);
		pthread_mutex_lock(&probes->lock);
		probes->done++;
		pthread_cond_signal(&probes->changed);
		pthread_mutex_unlock(&probes->lock);
	}
	return nullptr;
}

/* Worker threads for that many files: the CPUs this process may run on, at most one a file. */
static size_t probe_thread_count(size_t files)
{
	cpu_set_t cpus;
	size_t n = 1;

	if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
		n = (size_t)CPU_COUNT(&cpus);
	}
	n = n < CLIPFEED_PROBE_THREADS_MAX ? n : CLIPFEED_PROBE_THREADS_MAX;
	return files < n ? files : n;
}

/* Appends the item of a probed file to the result, or says why there is none. */
static void append_demo_item(struct ozra_discovery_result *result, const char *demos_dir,
	struct demo_probe *probe)
{
	struct ozra_discovery_item *item = probe->item;

	if (item != nullptr) {
		if (result->first == nullptr) {
			result->first = item;
		} else {
			result->last->entry.next = item;
		}
		result->last = item;
	} else if (probe->error != nullptr) {
		ozra_log(OZRA_LOG_WARNING, "Probe failed for '%s': %s/%s\n", demos_dir, probe->filename,
			probe->error);
	}
	ozra_free(probe->error);
	probe->error = nullptr;
}

/* Runs a probe instance on dir/filename; a new item, or NULL with *error set when it failed. */
static struct ozra_discovery_item *probe_file(const char *dir, const char *filename,
	device_probe_clock_fn clock, char **error)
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
	res = device_open(cfg, nullptr, &impl, why);
	if (res < 0) {
		*error = why[0] != '\0' ? ozra_strdup(why) : device_error_text(res);
	} else if (run_probe((struct file_device *)impl, clock, error) == 0) {
		item = make_demo_item((struct file_device *)impl, fullname, filename);
	}

	/* The device borrows cfg, so it goes first. */
	if (impl != nullptr) {
		device_destroy((struct file_device *)impl);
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
static int run_probe(struct file_device *dev, device_probe_clock_fn clock, char **error)
{
	int res;

	dev->probe.clock = clock;
	dev->probe.start_time = probe_clock_now(dev);
	res = play_file(dev, discovery_probe_frame, dev);
	if (dev->probe.decode_failures > 1) {
		ozra_log(OZRA_LOG_WARNING, "[%s] Decode frame failed for %llu frames in all\n",
			dev->fctx->url, (unsigned long long)dev->probe.decode_failures);
	}
	if (res < 0) {
		*error = dev->fault[0] != '\0' ? ozra_strdup(dev->fault) : device_error_text(res);
		return -1;
	}

	if (dev->probe.error != nullptr) {
		*error = ozra_strdup(dev->probe.error);
		return -1;
	}
	/* The loop ended without a picture: a file without (playable) video packets. */
	if (dev->probe.frame == nullptr) {
		*error = ozra_strdup(dev->fault[0] != '\0' ? dev->fault : "no picture decoded");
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
			discovery_make_snapshot(item, dev, picture);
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
void discovery_make_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture)
{
	int quarter = display_quarter_turns(dev->vstream);
	AVRational sar = pixel_aspect_ratio(picture, dev->vstream);
	int lr_height = CLIPFEED_SNAPSHOT_HEIGHT;
	AVFrame *turned = nullptr;
	int64_t display_width;
	int lr_width;

	if (quarter != 0) {
		turned = turn_snapshot_picture(picture, quarter, sar, dev->fctx->url);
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
 * The picture turned for the snapshot, first converted to a layout that turns (4:2:2, 4:1:1 and
 * 4:4:0 chroma, packed pixels) when its own does not, or NULL after a line that says why the
 * snapshot of the file at url is not turned. The caller frees it.
 */
static AVFrame *turn_snapshot_picture(const AVFrame *picture, int quarter, AVRational sar,
	const char *url)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)picture->format);
	AVFrame *converted = nullptr, *turned = nullptr;
	char why[128] = "no memory for the turned picture";

	if (desc == nullptr) {
		snprintf(why, sizeof(why), "its pixel format (%d) is unknown", picture->format);
	} else if (layout_turns(desc, quarter)) {
		turned = discovery_turn_picture(picture, quarter, sar);
	} else {
		converted = convert_for_turn(picture, why, sizeof(why));
		if (converted != nullptr) {
			turned = discovery_turn_picture(converted, quarter, sar);
			av_frame_free(&converted);
		}
	}
	if (turned == nullptr) {
		ozra_log(OZRA_LOG_WARNING, "The snapshot of file '%s' is not turned: %s\n", url, why);
	}
	return turned;
}

/*
 * Whether a picture of that layout turns by quarter turns plane by plane: one plane per
 * component, or one component alone (grey pictures of 4:0:0 streams), in memory, with chroma
 * that is as tall as it is wide in samples when the turn is sideways.
 */
static bool layout_turns(const AVPixFmtDescriptor *desc, int quarter)
{
	if ((desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 && desc->nb_components != 1) {
		return false;
	}
	if ((desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL)) != 0) {
		return false;
	}
	return quarter % 2 == 0 || desc->log2_chroma_w == desc->log2_chroma_h;
}

/*
 * A copy of the picture in a layout that turns, of the same size, range and colours (see
 * turnable_format), made by the scaler; NULL with why set when it cannot be made.
 */
static AVFrame *convert_for_turn(const AVFrame *src, char *why, size_t why_size)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)src->format);
	enum AVPixelFormat from = plain_yuv_twin((enum AVPixelFormat)src->format);
	enum AVPixelFormat to = turnable_format(desc);
	struct SwsContext *sws;
	AVFrame *dst;
	int lines;

	if (!sws_isSupportedInput(from)) {
		snprintf(why, why_size, "its pixel format %s cannot be converted", desc->name);
		return nullptr;
	}
	dst = av_frame_alloc();
	if (dst == nullptr) {
		snprintf(why, why_size, "no memory for the converted picture");
		return nullptr;
	}
	dst->format = to;
	dst->width = src->width;
	dst->height = src->height;
	/* The twin's samples are those of the full-range format: they stay full range. */
	dst->color_range = from != src->format ? AVCOL_RANGE_JPEG : src->color_range;
	dst->colorspace = src->colorspace;
	dst->sample_aspect_ratio = src->sample_aspect_ratio;
	if (av_frame_get_buffer(dst, 0) != 0) {
		snprintf(why, why_size, "no memory for the converted picture");
		av_frame_free(&dst);
		return nullptr;
	}
	/* Same size, and the same range in and out: only the layout and the chroma's rate change. */
	sws = sws_getContext(src->width, src->height, from, dst->width, dst->height, to,
		SWS_BILINEAR, nullptr, nullptr, nullptr);
	lines = sws != nullptr
		? sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize)
		: -1;
	sws_freeContext(sws);
	if (lines != dst->height) {
		snprintf(why, why_size, "the scaler cannot convert %dx%d %s to %s", src->width,
			src->height, desc->name, av_get_pix_fmt_name(to));
		av_frame_free(&dst);
		return nullptr;
	}
	return dst;
}

/*
 * The layout a picture of that format is turned in: planar RGB for RGB and palette pictures,
 * grey for one component (and grey with alpha), else YUV with full chroma, 8 bits a sample as
 * the snapshot has them.
 */
static enum AVPixelFormat turnable_format(const AVPixFmtDescriptor *desc)
{
	if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0) {
		return AV_PIX_FMT_GBRP;
	}
	return desc->nb_components <= 2 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_YUV444P;
}

/*
 * The YUV format laid out as a deprecated full-range (YUVJ) format, which the scaler reads without
 * a warning when told the range; any other format as it is.
 */
static enum AVPixelFormat plain_yuv_twin(enum AVPixelFormat format)
{
	switch (format) {
	case AV_PIX_FMT_YUVJ411P:
		return AV_PIX_FMT_YUV411P;
	case AV_PIX_FMT_YUVJ420P:
		return AV_PIX_FMT_YUV420P;
	case AV_PIX_FMT_YUVJ422P:
		return AV_PIX_FMT_YUV422P;
	case AV_PIX_FMT_YUVJ440P:
		return AV_PIX_FMT_YUV440P;
	case AV_PIX_FMT_YUVJ444P:
		return AV_PIX_FMT_YUV444P;
	default:
		return format;
	}
}

/*
 * A copy of the picture turned clockwise by quarter turns, plane by plane, with the pixel aspect
 * ratio sar turned with it, or NULL when it cannot be made (a layout that does not turn, see
 * layout_turns; no memory). The caller frees it.
 */
AVFrame *discovery_turn_picture(const AVFrame *src, int quarter, AVRational sar)
{
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)src->format);
	bool sideways = quarter % 2 == 1;
	AVFrame *dst;

	if (desc == nullptr || !layout_turns(desc, quarter)) {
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

void discovery_probe_frame(struct ozra_frame *frame, void *hint)
{
	struct file_device *dev = (struct file_device *)hint;
	enum AVCodecID id = dev->vstream->codecpar->codec_id;
	int res;

	if (probe_clock_now(dev) - dev->probe.start_time > CLIPFEED_PROBE_TIMEOUT) {
		ozra_log(OZRA_LOG_WARNING, "Stream timed out: %s\n", dev->fctx->url);
		stop_probe(dev, "Stream timed out");
		return;
	}

	/*
	 * Decoding starts at the first key frame: the frames in front of it lack their references.
	 * The container's first sync sample is gone to at once; without one the probe reads on.
	 */
	if (dev->probe.decoder == nullptr && !dev->frame_is_key) {
		if (!dev->probe.sync_sought) {
			dev->probe.sync_sought = true;
			seek_first_sync_sample(dev);
		}
		return;
	}
	if (dev->probe.decoder == nullptr) {
		dev->probe.decoder = ozra_video_decoder_create(dev->objid, dev->frames.codec,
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

/*
 * Moves the probe's reading to the first sync sample of its video stream that the container's
 * index knows, when that lies past the stream's start; a failed seek is said and the probe reads
 * on from where it was.
 */
static void seek_first_sync_sample(struct file_device *dev)
{
	int64_t sync = first_sync_sample(dev->vstream);
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	double at;
	int res;

	if (sync == AV_NOPTS_VALUE) {
		return;
	}
	at = (double)sync * av_q2d(dev->vstream->time_base);
	res = avformat_seek_file(dev->fctx, dev->vstream_idx, INT64_MIN, sync, sync, 0);
	if (res < 0) {
		av_make_error_string(errbuf, sizeof(errbuf), res);
		ozra_log(OZRA_LOG_NOTICE,
			"Probe of '%s' cannot go to its first sync sample at %.3f s (%s): it reads on to it\n",
			dev->fctx->url, at, errbuf);
		return;
	}
	ozra_debug(4, "Probe of '%s' goes to its first sync sample at %.3f s\n", dev->fctx->url, at);
}

/*
 * The time stamp of the stream's first index entry of a key frame, when there is one past the
 * stream's start: an index of every sample (QuickTime's) with samples in front of it, or an index
 * of key frames alone (Matroska's cues) whose first is later than the first picture. Else
 * AV_NOPTS_VALUE.
 */
static int64_t first_sync_sample(AVStream *st)
{
	int count = avformat_index_get_entries_count(st);
	const AVIndexEntry *entry;

	for (int i = 0; i < count; i++) {
		entry = avformat_index_get_entry(st, i);
		if (entry == nullptr || (entry->flags & AVINDEX_KEYFRAME) == 0) {
			continue;
		}
		if (i > 0 || (st->start_time != AV_NOPTS_VALUE && entry->timestamp > st->start_time)) {
			return entry->timestamp;
		}
		return AV_NOPTS_VALUE;
	}
	return AV_NOPTS_VALUE;
}

/* Ends a probe with an error text of its own. */
static void stop_probe(struct file_device *dev, const char *error)
{
	if (dev->probe.error == nullptr) {
		dev->probe.error = ozra_strdup(error);
	}
	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* The probe's clock, or the monotonic clock's seconds when it has none. */
static time_t probe_clock_now(const struct file_device *dev)
{
	struct timespec ts;

	if (dev->probe.clock != nullptr) {
		return dev->probe.clock(nullptr);
	}
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}
