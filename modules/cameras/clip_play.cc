/*
 * clip_play: the streaming loop (see clip_play.h). Each packet of the video stream is taken up,
 * turned into a frame by clip_frames and handed over; clip_pacing says how long to wait, and the
 * waits are cut into slices that look at the stop flag. Waits and schedules run on the monotonic
 * clock; the wall clock only stamps the frames.
 */
#include "clip_play.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <ctime>

#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "clip_loop.h"
#include "clip_pacing.h"

static constexpr int64_t CLIPFEED_SLEEP_SLICE_US = 100000; /* a sleep looks at the stop flag */

/* One pass through the file, from its first video packet to its end. */
struct play_pass {
	uint64_t packets;  /* video packets read */
	uint64_t skipped;  /* of them, left out as unplayable */
	uint64_t waiting;  /* of them, left out while no parameter sets had come */
	uint64_t left_out; /* of them, left out of a pass after the first (see clip_loop.h) */
	uint64_t reported; /* skipped in the last pass whose count was logged; 0: none yet */
};


/* The state of one run of the streaming loop. */
struct play_state {
	struct pace_schedule pace;
	uint64_t fnum;     /* video packets handed over so far */
	bool first_seen;   /* the file's first video packet has been read */
	int64_t first_dts; /* its dts: where a rewind goes back to */
	int64_t first_pos; /* its byte position, for streams without time stamps to seek by */
	bool annexb_noted; /* packets with start codes have been reported */
	bool config_noted; /* a change of parameter sets has been reported */
	bool left_out_noted; /* pictures left out of the passes after the first have been reported */
	uint64_t passes;   /* passes ended so far */
	struct loop_state loop;
	struct play_pass pass;
};

static int choose_streams(struct file_device *dev);
static int make_codec_config(struct file_device *dev);
static void play_packets(struct file_device *dev, AVPacket *pkt, struct play_state *st,
	ozra_device_process_frame_fn process_frame, void *hint);
static int end_pass(struct file_device *dev, struct play_state *st);
static int rewind_file(struct file_device *dev, int64_t first_dts, int64_t first_pos);
static int deliver_packet(struct file_device *dev, AVPacket *pkt, struct play_state *st,
	ozra_device_process_frame_fn process_frame, void *hint, struct timeval *now);
static void skip_packet(struct file_device *dev, const AVPacket *pkt, struct play_state *st,
	const char *why);
static void sleep_unless_stopped(struct file_device *dev, int64_t us);
static struct timeval monotonic_now(void);

int play_file(struct file_device *dev, ozra_device_process_frame_fn process_frame, void *hint)
{
	const AVCodecParameters *par;
	struct play_state st = {};
	const char *framerate;
	AVPacket *pkt;
	int res;

	res = choose_streams(dev);
	if (res != 0) {
		return res;
	}
	par = dev->vstream->codecpar;
	frame_setup(&dev->frames, dev->objid, dev->fctx->url, par->codec_id);

	res = make_codec_config(dev);
	if (res != 0) {
		return res;
	}

	framerate = ozra_variable_find(dev->cfg, "FRAMERATE");
	st.first_dts = AV_NOPTS_VALUE;
	res = pace_start(&st.pace, framerate, dev->fctx->url, monotonic_now());
	if (res != 0) {
		return res;
	}
	pace_set_nominal_rate(&st.pace, dev->vstream->avg_frame_rate, dev->vstream->r_frame_rate);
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

	play_packets(dev, pkt, &st, process_frame, hint);
	av_packet_free(&pkt);
	return 0;
}

/*
 * The first H.264, H.265 or MJPEG video stream (an H.264 stream behind an H.265 one goes first;
 * an attached picture, such as cover art, is no video stream) and the first audio stream; 0 or
 * AVERROR_STREAM_NOT_FOUND.
 */
static int choose_streams(struct file_device *dev)
{
	const AVCodecParameters *par;
	char found[CLIPFEED_FAULT_SIZE / 2] = "";
	unsigned int i;

	for (i = 0; i < dev->fctx->nb_streams; i++) {
		par = dev->fctx->streams[i]->codecpar;
		if (par->codec_type == AVMEDIA_TYPE_VIDEO
			&& (dev->fctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
			continue; /* cover art: one picture, not a video */
		}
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
			device_set_fault(dev, "no H.264, H.265 or MJPEG video stream (found: %s)", found);
		} else {
			device_set_fault(dev, "no video stream");
		}
		ozra_log(OZRA_LOG_ERROR, "We did not find any known video stream in file '%s'\n",
			dev->fctx->url);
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

/*
 * The device's codec configuration from the stream's avcC or hvcC record, or from its Annex B
 * parameter sets; MJPEG needs none. A stream without any (avc3, hev1, MPEG-TS, raw streams)
 * takes them from its first key frame that carries them.
 */
static int make_codec_config(struct file_device *dev)
{
	const AVCodecParameters *par = dev->vstream->codecpar;
	const char *fault = "";
	int res;

	if (!dev->frames.nal_units) {
		return 0;
	}

	if (par->extradata == nullptr || par->extradata_size <= 0) {
		dev->frames.length_record = false;
		return 0;
	}
	res = frame_read_config(&dev->frames, par->extradata, par->extradata_size, &fault);
	if (res == AVERROR_INVALIDDATA) {
		device_set_fault(dev, "invalid codec configuration: %s", fault);
	}
	return res;
}

/*
 * Reads and delivers packets until stopped, a read fails, a rewind fails, or a pass from the
 * start of the file to its end yields no playable video packet (a video stream without packets,
 * or of nothing but bad ones, which would otherwise be read for ever).
 */
static void play_packets(struct file_device *dev, AVPacket *pkt, struct play_state *st,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	struct timeval now;
	int res;

	while (dev->stop_flag.load(std::memory_order_relaxed) == 0) {
		res = av_read_frame(dev->fctx, pkt);
		if (res == AVERROR_EOF) {
			ozra_debug(8, "EOF!\n");
			if (end_pass(dev, st) != 0 || rewind_file(dev, st->first_dts, st->first_pos) != 0) {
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
		if (!st->first_seen) {
			st->first_seen = true;
			st->first_dts = pkt->dts;
			st->first_pos = pkt->pos;
		}
		st->pass.packets++;

		if (st->pace.mode == PACE_FILE) {
			sleep_unless_stopped(dev, pace_file_wait(&st->pace, pkt->dts, pkt->pts,
				pkt->duration, dev->vstream->time_base, monotonic_now()));
		}
		res = deliver_packet(dev, pkt, st, process_frame, hint, &now);
		av_packet_unref(pkt);
		if (res == 0) {
			sleep_unless_stopped(dev, pace_interval_wait(&st->pace, now));
			st->fnum++;
		}
	}
}

/*
 * Closes a pass at the end of the file: says how many packets it left out (once, while passes
 * keep leaving out the same number) and sets the file pacing up for the next pass. -1 when the
 * pass delivered nothing, which ends the loop.
 */
static int end_pass(struct file_device *dev, struct play_state *st)
{
	struct play_pass *pass = &st->pass;

	if (pass->packets == 0) {
		device_set_fault(dev, "no video packet");
		ozra_log(OZRA_LOG_ERROR, "No video packet in a whole pass of file '%s'\n",
			dev->fctx->url);
		return -1;
	}
	if (pass->waiting == pass->packets) {
		device_set_fault(dev, "no parameter sets in its codec record or stream");
		ozra_log(OZRA_LOG_ERROR,
			"No parameter sets in a whole pass of file '%s': neither its codec record nor its "
			"stream carries them\n",
			dev->fctx->url);
		return -1;
	}
	if (pass->skipped + pass->waiting + pass->left_out == pass->packets) {
		device_set_fault(dev, "no playable video packet");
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
	if (pass->left_out != 0 && !st->left_out_noted) {
		ozra_log(OZRA_LOG_NOTICE,
			"Passes after the first of file '%s' leave out %llu pictures: the leading pictures "
			"of the open GOP that the file starts with, and pictures it marks as discard\n",
			dev->fctx->url, (unsigned long long)pass->left_out);
		st->left_out_noted = true;
	}

	pace_next_pass(&st->pace);
	st->passes++;
	pass->packets = 0;
	pass->skipped = 0;
	pass->waiting = 0;
	pass->left_out = 0;
	loop_next_pass(&st->loop);
	return 0;
}

/*
 * Seeks back to the first video packet of the file, the one the first pass began with, whatever
 * its time stamp: trimmed clips start with a key frame before time 0 of their edit list, and
 * others at a time after 0. Raw streams, which have no time stamps to seek by, go back to its
 * byte position. 0, or FFmpeg's code after logging it.
 */
static int rewind_file(struct file_device *dev, int64_t first_dts, int64_t first_pos)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	int64_t target = first_dts != AV_NOPTS_VALUE ? first_dts : 0;
	int res;

	/* The latest key frame at or before the target; before the first one, the first. */
	res = avformat_seek_file(dev->fctx, dev->vstream_idx, INT64_MIN, target, target, 0);
	if (res < 0 && first_pos >= 0 && (dev->fctx->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0) {
		res = avformat_seek_file(dev->fctx, -1, INT64_MIN, first_pos, first_pos, AVSEEK_FLAG_BYTE);
	}
	if (res < 0) {
		av_make_error_string(errbuf, sizeof(errbuf), res);
		ozra_log(OZRA_LOG_ERROR, "Cannot rewind file '%s': %s (%d)\n", dev->fctx->url, errbuf,
			res);
		return res;
	}
	return 0;
}

/*
 * Turns one video packet into a frame for the host (H.264 and H.265: from its first picture unit
 * on, in Annex B form), stamped with the wall clock, and dumps it while debugging; *now is when
 * the frame was built, by the monotonic clock. 0, or 1 when the packet was left out as
 * unplayable.
 */
static int deliver_packet(struct file_device *dev, AVPacket *pkt, struct play_state *st,
	ozra_device_process_frame_fn process_frame, void *hint, struct timeval *now)
{
	struct ozra_frame *frame;
	const char *why = "";
	bool annexb = false;
	bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
	int64_t start = 0;
	const uint8_t *p, *sei = nullptr;
	size_t s, sei_size = 0;

	if (dev->frames.nal_units) {
		start = frame_find_start(&dev->frames, pkt->data, pkt->size, &annexb, &key, &why);
		if (start < 0) {
			skip_packet(dev, pkt, st, why);
			return 1;
		}
		if (frame_find_recovery_point(&dev->frames, pkt->data, start, annexb, &sei,
			    &sei_size)) {
			key = true; /* decoding may start here, as at an IDR */
		}
		if (frame_take_parameter_sets(&dev->frames, pkt->data, pkt->size, annexb) != 0) {
			if (st->fnum != 0 && !st->config_noted) {
				ozra_log(OZRA_LOG_NOTICE,
					"Parameter sets of file '%s' change inside its stream: the frames "
					"carry the new ones from there on\n",
					dev->fctx->url);
				st->config_noted = true;
			}
		}
		if (dev->frames.extradata_size == 0) {
			st->pass.waiting++;
			return 1;
		}
		if (annexb && dev->frames.length_record && !st->annexb_noted) {
			ozra_log(OZRA_LOG_NOTICE,
				"Packets of file '%s' carry start codes in place of length fields: they go "
				"out as they are\n",
				dev->fctx->url);
			st->annexb_noted = true;
		}
	}
	if (!loop_take_picture(&st->loop, &dev->frames, pkt, start, st->passes, &p, &s)) {
		st->pass.left_out++;
		return 1;
	}

	*now = monotonic_now();
	frame = frame_build(&dev->frames, p, s, sei, sei_size, ozra_tvnow());
	dev->frame_is_key = !dev->frames.nal_units || key;
	if (frame != nullptr) {
		if (dev->stop_flag.load(std::memory_order_relaxed) == 0) {
			process_frame(frame, hint);
		}
		ao2_t_cleanup(frame, "clipfeed frame handed over");
	}

	if (dev->debug_enabled.load(std::memory_order_relaxed) != 0) {
		frame_dump(&dev->frames, pkt, key, start, s, st->fnum, st->pace.frame_pts, *now);
	}
	return 0;
}

/* Counts a packet left out; the first of the first pass that leaves any out is described. */
static void skip_packet(struct file_device *dev, const AVPacket *pkt, struct play_state *st,
	const char *why)
{
	st->pass.skipped++;
	if (st->pass.skipped == 1 && st->pass.reported == 0) {
		ozra_log(OZRA_LOG_WARNING,
			"Skipping a video packet of %d bytes at byte %lld of file '%s': %s\n", pkt->size,
			(long long)pkt->pos, dev->fctx->url, why);
	}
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

/* The monotonic clock as a timeval: what waits and schedules are measured on. */
static struct timeval monotonic_now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return { ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000) };
}
