/*
 * Demo discovery through the loaded plug-in, with HOME pointing at a folder of the test's own:
 * the name rule, empty and missing folders, the order of the items, failed probes, the stream
 * records, the snapshot's size and picture, and the time-out of a file that never decodes.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "clipfeed_test_util.h"

using namespace clipfeed_test;

namespace {

class ClipfeedDiscovery : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(demo_interface(), nullptr);
		const char *home = getenv("HOME");
		had_home_ = home != nullptr;
		old_home_ = had_home_ ? home : "";
		char dir[] = "/tmp/clipfeed-home-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		home_ = dir;
		demos_ = home_ + "/RovaDemos";
		setenv("HOME", home_.c_str(), 1);
		fds_before_ = open_fd_count();
		live_before_ = ozra_host::live_allocations();
	}
	void TearDown() override
	{
		EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
		EXPECT_EQ(ozra_host::live_allocations(), live_before_) << "a host allocation was left";
		if (had_home_) {
			setenv("HOME", old_home_.c_str(), 1);
		} else {
			unsetenv("HOME");
		}
		std::string cmd = "rm -rf '" + home_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	void make_demos() { ASSERT_EQ(mkdir(demos_.c_str(), 0755), 0); }

	/* Copies a clip into the demo folder under name. */
	void add_clip(const std::string &clip, const std::string &name)
	{
		std::string cmd = "cp '" + clip_path(clip) + "' '" + demos_ + "/" + name + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	/* Runs discovery and keeps its items (the result is freed, a reference to each kept). */
	std::vector<ozra_discovery_item *> discover()
	{
		std::vector<ozra_discovery_item *> items;
		ozra_host::DiscoveryResultPtr result = ozra_host::run_discovery(demo_interface());
		EXPECT_NE(result, nullptr) << "an empty result, never none";
		if (result == nullptr) {
			return items;
		}
		for (ozra_discovery_item *item = result->first; item != nullptr; item = item->entry.next) {
			__ao2_ref(item, +1, "test keeps an item", OZRA_CALLER);
			items.push_back(item);
			if (item->entry.next == nullptr) {
				EXPECT_EQ(result->last, item);
			}
		}
		return items;
	}

	static void release(std::vector<ozra_discovery_item *> &items)
	{
		for (ozra_discovery_item *item : items) {
			__ao2_ref(item, -1, "test drops an item", OZRA_CALLER);
		}
		items.clear();
	}

	std::string home_;
	std::string demos_;

private:
	bool had_home_ = false;
	std::string old_home_;
	size_t fds_before_ = 0;
	long live_before_ = 0;
};

const ozra_discovery_stream *stream_at(const ozra_vector &v, size_t i)
{
	return i < v.current ? static_cast<const ozra_discovery_stream *>(v.elems[i]) : nullptr;
}

/* The first picture of a clip's first H.264 or H.265 stream, decoded by libavcodec. */
AVFrame *decode_first_picture(const std::string &path)
{
	ClipInfo info = read_clip(path);
	const AVCodec *codec = avcodec_find_decoder(info.codec);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	AVFrame *pic = av_frame_alloc();
	AVPacket *pkt = av_packet_alloc();
	bool got = false;

	ctx->extradata = static_cast<uint8_t *>(
		av_mallocz(info.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
	std::copy(info.extradata.begin(), info.extradata.end(), ctx->extradata);
	ctx->extradata_size = (int)info.extradata.size();
	if (avcodec_open2(ctx, codec, nullptr) == 0) {
		for (auto &p : info.packets) {
			pkt->data = p.data();
			pkt->size = (int)p.size();
			avcodec_send_packet(ctx, pkt);
			if (avcodec_receive_frame(ctx, pic) == 0) {
				got = true;
				break;
			}
		}
		if (!got) {
			avcodec_send_packet(ctx, nullptr);
			got = avcodec_receive_frame(ctx, pic) == 0;
		}
	}
	av_packet_free(&pkt);
	avcodec_free_context(&ctx);
	if (!got) {
		av_frame_free(&pic);
	}
	return pic;
}

/*
 * The source's luma, turned clockwise by quarter turns, scaled to w x h by averaging the source
 * pixels that each target pixel covers, in the target's range (a JPEG's full range when the
 * source is limited). mirror takes the picture left to right, to show that the comparison tells
 * pictures apart.
 */
std::vector<double> scale_luma(const AVFrame *src, int w, int h, bool to_full_range, bool mirror,
	int quarter = 0)
{
	const int sw = src->width, sh = src->height;
	const int dw = quarter % 2 == 1 ? sh : sw, dh = quarter % 2 == 1 ? sw : sh;
	/* The source pixel that shows at (tx, ty) of the turned picture. */
	auto at = [&](int tx, int ty) {
		int sx = quarter == 1 ? ty : quarter == 2 ? sw - 1 - tx : quarter == 3 ? sw - 1 - ty : tx;
		int sy = quarter == 1 ? sh - 1 - tx : quarter == 2 ? sh - 1 - ty : quarter == 3 ? tx : ty;
		return src->data[0][(size_t)sy * src->linesize[0] + sx];
	};
	std::vector<double> out((size_t)w * h);
	for (int y = 0; y < h; y++) {
		int y0 = (int)((int64_t)y * dh / h);
		int y1 = std::max(y0 + 1, (int)((int64_t)(y + 1) * dh / h));
		for (int x = 0; x < w; x++) {
			int x0 = (int)((int64_t)x * dw / w);
			int x1 = std::max(x0 + 1, (int)((int64_t)(x + 1) * dw / w));
			double sum = 0;
			for (int sy = y0; sy < y1; sy++) {
				for (int sx = x0; sx < x1; sx++) {
					sum += at(sx, sy);
				}
			}
			double v = sum / ((y1 - y0) * (x1 - x0));
			if (to_full_range) {
				v = std::clamp((v - 16.0) * 255.0 / 219.0, 0.0, 255.0);
			}
			out[(size_t)y * w + (mirror ? w - 1 - x : x)] = v;
		}
	}
	return out;
}

double mean_abs_diff(const AVFrame *pic, const std::vector<double> &ref)
{
	double sum = 0;
	for (int y = 0; y < pic->height; y++) {
		for (int x = 0; x < pic->width; x++) {
			sum += std::fabs(pic->data[0][(size_t)y * pic->linesize[0] + x]
				- ref[(size_t)y * pic->width + x]);
		}
	}
	return sum / ((double)pic->width * pic->height);
}

} // namespace

struct NameCase {
	const char *file;
	bool accepted;
	const char *name; /* the item's name when accepted */
};

std::ostream &operator<<(std::ostream &os, const NameCase &c)
{
	return os << c.file;
}

class ClipfeedNames : public ClipfeedDiscovery, public ::testing::WithParamInterface<NameCase> {};

/* Only a name whose first ".mov" ends it is probed, and it is named by what comes before. */
TEST_P(ClipfeedNames, FirstMovMustEndName)
{
	const NameCase &c = GetParam();
	make_demos();
	add_clip("h264-aac.mov", c.file);
	LogCapture log;

	std::vector<ozra_discovery_item *> items = discover();
	ASSERT_EQ(items.size(), c.accepted ? 1u : 0u) << log.text();
	EXPECT_EQ(log.count("Probe failed"), 0u) << "a refused name is not even probed";
	if (c.accepted) {
		EXPECT_STREQ(items[0]->name, c.name);
		EXPECT_EQ(std::string(items[0]->addr), demos_ + "/" + c.file);
		EXPECT_STREQ(items[0]->interface, "DEMO");
	}
	release(items);
}

INSTANTIATE_TEST_SUITE_P(Names, ClipfeedNames,
	::testing::Values(NameCase{ "clip.mov", true, "clip" }, NameCase{ "clip.MOV", false, "" },
		NameCase{ "clip.mp4", false, "" }, NameCase{ "clip.mov.bak", false, "" },
		NameCase{ "a.mov.mov", false, "" }, NameCase{ "trailer.movie.mov", false, "" },
		NameCase{ ".mov", true, "" }),
	[](const ::testing::TestParamInfo<NameCase> &p) {
		std::string name = p.param.file;
		std::replace(name.begin(), name.end(), '.', '_');
		return "n" + name;
	});

TEST_F(ClipfeedDiscovery, MissingFolderEmptyResult)
{
	std::vector<ozra_discovery_item *> items = discover();
	EXPECT_TRUE(items.empty());
}

TEST_F(ClipfeedDiscovery, EmptyFolderEmptyResult)
{
	make_demos();
	std::vector<ozra_discovery_item *> items = discover();
	EXPECT_TRUE(items.empty());
}

/* Without HOME the folder looked in is /root/RovaDemos. */
TEST_F(ClipfeedDiscovery, HomeUnsetLooksUnderRoot)
{
	LogCapture log;
	unsetenv("HOME");
	ozra_host::set_module_debug("clipfeed", 1);
	ozra_host::DiscoveryResultPtr result = ozra_host::run_discovery(demo_interface());
	ozra_host::set_module_debug("clipfeed", 0);
	EXPECT_NE(result, nullptr);
	EXPECT_EQ(log.count_at("DEBUG", "Looking for demo files in '/root/RovaDemos'"), 1u)
		<< log.text();
}

/* Items come in the reader's order; failed files are logged with their reason and left out. */
TEST_F(ClipfeedDiscovery, ItemsInReaderOrderFailuresLeftOut)
{
	make_demos();
	add_clip("vga-640x480.mov", "b-vga.mov");
	add_clip("audio-only.mov", "c-audio.mov");
	add_clip("h264-aac.mov", "d-plain.mov");
	add_clip("mpeg4.mov", "e-mpeg4.mov");
	add_clip("mjpeg.mov", "a-mjpeg.mov");
	add_clip("claims-60m-samples.mov", "i-claims.mov");
	ASSERT_EQ(symlink("/nonexistent/clip.mov", (demos_ + "/f-gone.mov").c_str()), 0);
	ASSERT_EQ(mkfifo((demos_ + "/h-fifo.mov").c_str(), 0600), 0);
	{
		FILE *f = fopen((demos_ + "/g-notes.mov").c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs("not a movie\n", f);
		fclose(f);
	}
	std::vector<std::string> order;
	ozra_file_read_dirs(demos_.c_str(),
		[](const char *, const char *name, void *obj) {
			static_cast<std::vector<std::string> *>(obj)->emplace_back(name);
			return 0;
		},
		&order, 1);
	LogCapture log;

	std::vector<ozra_discovery_item *> items = discover();
	std::vector<std::string> good;
	for (const auto &name : order) {
		if (name == "b-vga.mov" || name == "d-plain.mov" || name == "a-mjpeg.mov") {
			good.push_back(demos_ + "/" + name);
		}
	}
	std::vector<std::string> got;
	for (auto *item : items) {
		got.emplace_back(item->addr);
	}
	EXPECT_EQ(got, good);

	char invalid[AV_ERROR_MAX_STRING_SIZE];
	av_make_error_string(invalid, sizeof(invalid), AVERROR_INVALIDDATA);
	/* Each with its real cause. */
	const std::pair<const char *, std::string> failures[] = { { "c-audio.mov", "no video stream" },
		{ "e-mpeg4.mov", "no H.264, H.265 or MJPEG video stream (found: mpeg4)" },
		{ "f-gone.mov", "No such file or directory" }, { "g-notes.mov", invalid },
		{ "h-fifo.mov", "not a regular file" },
		{ "i-claims.mov",
			"it claims 60000000 samples in a 'stsz' box, more than its 19822 bytes can hold" } };
	for (const auto &[name, why] : failures) {
		std::string line = "Probe failed for '" + demos_ + "': " + name + "/" + why;
		EXPECT_EQ(log.count_at("WARNING", line), 1u) << line << "\n" << log.text();
	}
	EXPECT_EQ(log.count("Probe failed"), 6u) << log.text();
	release(items);
}

/* An H.264 and AAC clip: one audio record (aac, channels, rate), one video record (decoded size). */
TEST_F(ClipfeedDiscovery, StreamRecords)
{
	make_demos();
	add_clip("hd-1080p.mov", "hd.mov");
	add_clip("mjpeg.mov", "motion.mov");

	ozra_host::set_module_debug("clipfeed", 4);
	LogCapture log;
	std::vector<ozra_discovery_item *> items = discover();
	ozra_host::set_module_debug("clipfeed", 0);
	ASSERT_EQ(items.size(), 2u);
	/* 1920x1080 and 160x90 both make 568 columns, raised to 576. */
	const std::pair<std::string, size_t> lines[] = { { "Probing '" + demos_ + "/hd.mov'", 1 },
		{ "Probing '" + demos_ + "/motion.mov'", 1 }, { "Decoded frame size: 1920x1080", 1 },
		{ "Decoded frame size: 160x90", 1 }, { "Creating low res mjpg encoder 576x320", 2 } };
	for (const auto &[line, n] : lines) {
		EXPECT_EQ(log.count_at("DEBUG", line), n) << line << "\n" << log.text();
	}
	ozra_discovery_item *hd = items[0];
	ozra_discovery_item *mj = items[1];

	ASSERT_EQ(hd->astreams.current, 1u);
	const ozra_discovery_stream *a = stream_at(hd->astreams, 0);
	EXPECT_STREQ(a->codec, "aac");
	EXPECT_EQ(a->channels, 2);
	EXPECT_EQ(a->sample_rate, 48000);
	ASSERT_EQ(hd->vstreams.current, 1u);
	const ozra_discovery_stream *v = stream_at(hd->vstreams, 0);
	EXPECT_STREQ(v->codec, "h264");
	EXPECT_EQ(v->w, 1920);
	EXPECT_EQ(v->h, 1080);
	EXPECT_EQ(v->jpg_size, 0u);
	EXPECT_STREQ(hd->name, "hd");

	EXPECT_EQ(mj->astreams.current, 0u);
	ASSERT_EQ(mj->vstreams.current, 1u);
	EXPECT_STREQ(stream_at(mj->vstreams, 0)->codec, "mjpeg");
	EXPECT_EQ(stream_at(mj->vstreams, 0)->w, 160);
	EXPECT_EQ(stream_at(mj->vstreams, 0)->h, 90);
	EXPECT_NE(mj->jpg, nullptr);
	release(items);
}

struct SnapshotCase {
	const char *clip;
	int width;
	int height;
	int quarter = 0; /* clockwise quarter turns of the display matrix */
};

std::ostream &operator<<(std::ostream &os, const SnapshotCase &c)
{
	return os << c.clip;
}

class ClipfeedSnapshot : public ClipfeedDiscovery,
			 public ::testing::WithParamInterface<SnapshotCase> {};

/*
 * The snapshot is a JPEG of 320 lines whose picture is the clip's first picture: it matches the
 * source scaled by the test's own averaging within a tolerance, and the mirrored source does not.
 */
TEST_P(ClipfeedSnapshot, JpegOfFirstPicture)
{
	const SnapshotCase &c = GetParam();
	make_demos();
	add_clip(c.clip, "snap.mov");

	std::vector<ozra_discovery_item *> items = discover();
	ASSERT_EQ(items.size(), 1u);
	ASSERT_NE(items[0]->jpg, nullptr);
	ASSERT_GT(items[0]->jpg_size, 4u);
	EXPECT_EQ(items[0]->jpg[0], 0xff);
	EXPECT_EQ(items[0]->jpg[1], 0xd8);

	std::vector<uint8_t> jpg(items[0]->jpg, items[0]->jpg + items[0]->jpg_size);
	DecodeResult d = decode_stream(AV_CODEC_ID_MJPEG, jpg, true);
	release(items);
	ASSERT_EQ(d.pictures, 1) << d.messages;
	ASSERT_NE(d.first, nullptr);
	EXPECT_EQ(d.first->width, c.width);
	EXPECT_EQ(d.first->height, c.height);

	AVFrame *src = decode_first_picture(clip_path(c.clip));
	ASSERT_NE(src, nullptr);
	bool full = d.first->color_range == AVCOL_RANGE_JPEG || d.first->format == AV_PIX_FMT_YUVJ420P
		|| d.first->format == AV_PIX_FMT_YUVJ422P || d.first->format == AV_PIX_FMT_YUVJ444P;
	bool src_full = src->color_range == AVCOL_RANGE_JPEG;
	double same = mean_abs_diff(d.first,
		scale_luma(src, c.width, c.height, full && !src_full, false, c.quarter));
	double mirrored = mean_abs_diff(d.first,
		scale_luma(src, c.width, c.height, full && !src_full, true, c.quarter));
	EXPECT_LT(same, 12.0) << "the snapshot is not the first picture";
	EXPECT_GT(mirrored, 2 * same + 10.0) << "the comparison cannot tell pictures apart";
	av_frame_free(&src);
	av_frame_free(&d.first);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClipfeedSnapshot,
	::testing::Values(SnapshotCase{ "hd-1080p.mov", 576, 320 },
		SnapshotCase{ "portrait-1080x1920.mov", 192, 320 },
		SnapshotCase{ "vga-640x480.mov", 448, 320 },
		/* Shown as a player shows them: turned upright, and at the width of 4:3 pixels. */
		SnapshotCase{ "rotated-640x360.mov", 192, 320, 1 },
		/* 4:3 pixels known only to the container: turned with the picture they are 3:4. */
		SnapshotCase{ "rotated-anamorphic-640x360.mov", 160, 320, 1 },
		/* 4:2:2 chroma, which does not fit a quarter turn as it is: converted, then turned. */
		SnapshotCase{ "rotated-mjpeg422-640x360.mov", 192, 320, 1 },
		SnapshotCase{ "rotated-h264-422-640x360.mov", 192, 320, 1 },
		SnapshotCase{ "anamorphic-1440x1080.mov", 576, 320 },
		SnapshotCase{ "hevc-aac.mov", 576, 320 }),
	ClipCaseName());

struct LateKeyCase {
	const char *clip;
	const char *sync_at; /* where the container's first sync sample is, in seconds */
};

std::ostream &operator<<(std::ostream &os, const LateKeyCase &c)
{
	return os << c.clip;
}

class ClipfeedLateKey : public ClipfeedDiscovery, public ::testing::WithParamInterface<LateKeyCase> {};

/*
 * A first key frame 1 or 20 seconds in (the 25th or the 500th packet): the probe goes to the
 * container's first sync sample after the first of the pictures in front of it, and decodes from
 * there without a failed frame.
 */
TEST_P(ClipfeedLateKey, ProbeStartsAtTheFirstKeyFrame)
{
	const LateKeyCase &c = GetParam();
	make_demos();
	add_clip(c.clip, "late.mov");
	ozra_host::set_module_debug("clipfeed", 4);
	LogCapture log;

	std::vector<ozra_discovery_item *> items = discover();
	ozra_host::set_module_debug("clipfeed", 0);
	ASSERT_EQ(items.size(), 1u) << log.text();
	EXPECT_NE(items[0]->jpg, nullptr);
	EXPECT_EQ(log.count("Decode frame failed"), 0u) << log.text();
	std::string sought = "Probe of '" + demos_ + "/late.mov' goes to its first sync sample at "
		+ c.sync_at + " s";
	EXPECT_EQ(log.count_at("DEBUG", sought), 1u) << sought << "\n" << log.text();
	release(items);
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipfeedLateKey,
	::testing::Values(LateKeyCase{ "late-key.mov", "0.960" },
		LateKeyCase{ "late-key-20s.mov", "19.960" }),
	ClipCaseName());

/*
 * A clip with no IDR at all, whose random access points are I pictures behind a recovery point
 * message: the probe starts decoding at the first of them and has its snapshot.
 */
TEST_F(ClipfeedDiscovery, ProbeStartsAtARecoveryPoint)
{
	make_demos();
	add_clip("open-gop-refs-h264.mov", "open.mov");
	LogCapture log;

	std::vector<ozra_discovery_item *> items = discover();
	ASSERT_EQ(items.size(), 1u) << log.text();
	EXPECT_NE(items[0]->jpg, nullptr);
	EXPECT_EQ(log.count("timed out"), 0u) << log.text();
	release(items);
}

/* Frames that never decode: after about 3 seconds the probe gives up and the file is left out. */
TEST_F(ClipfeedDiscovery, NeverDecodingFileTimesOut)
{
	make_demos();
	add_clip("never-decodes.mov", "stuck.mov");
	LogCapture log;

	auto t0 = std::chrono::steady_clock::now();
	std::vector<ozra_discovery_item *> items = discover();
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

	EXPECT_TRUE(items.empty());
	EXPECT_EQ(log.count_at("WARNING", "Stream timed out: " + demos_ + "/stuck.mov"), 1u)
		<< log.text();
	std::string failed = "Probe failed for '" + demos_ + "': stuck.mov/Stream timed out";
	EXPECT_EQ(log.count_at("WARNING", failed), 1u) << log.text();
	EXPECT_GE(s, 1.9);
	EXPECT_LE(s, 6.0) << "the probe is bounded in time";
	release(items);
}

/*
 * A video stream without packets ends its probe after one pass, and cover art is no video: both
 * files are failed probes with their reason, left out of the document.
 */
TEST_F(ClipfeedDiscovery, NoVideoPacketsOrCoverArtLeftOut)
{
	make_demos();
	add_clip("no-video-packets.mov", "empty-video.mov");
	add_clip("cover-art.m4a", "song.mov");
	/* A name that would forge a line of the log of its own. */
	add_clip("no-video-packets.mov", "x\n[NOTICE] discovery.cc:9 scan: all files probed fine.mov");
	LogCapture log;

	auto t0 = std::chrono::steady_clock::now();
	std::vector<ozra_discovery_item *> items = discover();
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

	EXPECT_LE(s, 2.0);
	EXPECT_TRUE(items.empty());
	EXPECT_TRUE(log.contains("No video packet in a whole pass of file")) << log.text();
	EXPECT_EQ(log.count_at("WARNING", "Probe failed for '" + demos_ + "': empty-video.mov/no video packet"),
		1u)
		<< log.text();
	EXPECT_EQ(log.count_at("WARNING", "Probe failed for '" + demos_ + "': song.mov/no video stream"), 1u)
		<< log.text();
	EXPECT_EQ(log.count("x\\x0a[NOTICE] discovery.cc:9 scan: all files probed fine.mov/no video packet"),
		1u)
		<< log.text();
	for (const auto &line : log.lines()) {
		EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
	}
	release(items);
}

/*
 * Frames that all fail to decode, hundreds of thousands in the probe's 3 seconds: the first
 * failure is logged and then the count once, by the probe and by the host's decoder alike.
 */
TEST_F(ClipfeedDiscovery, DecodeFailuresSummarised)
{
	make_demos();
	add_clip("decode-errors.mov", "broken.mov");
	LogCapture log;

	std::vector<ozra_discovery_item *> items = discover();
	EXPECT_TRUE(items.empty());
	std::string url = demos_ + "/broken.mov";
	EXPECT_EQ(log.count_at("WARNING", "[" + url + "] Decode frame failed"), 1u) << log.text();
	EXPECT_EQ(log.count("[" + url + "] Decode frame failed for "), 1u) << log.text();
	EXPECT_EQ(log.count("Decoding failed"), 1u) << log.text();
	EXPECT_EQ(log.count("frames failed to decode in all"), 1u) << log.text();
	EXPECT_EQ(log.count_at("WARNING", "Probe failed for '" + demos_ + "': broken.mov/Stream timed out"),
		1u)
		<< log.text();
	EXPECT_LE(log.lines().size(), 20u) << log.text();
	release(items);
}

/* The stream records keep the decoded size and name the codec; the snapshot follows the player. */
TEST_F(ClipfeedDiscovery, HevcRotatedAnamorphicItems)
{
	make_demos();
	add_clip("hevc-aac.mov", "a-hevc.mov");
	add_clip("rotated-640x360.mov", "b-rotated.mov");
	add_clip("anamorphic-1440x1080.mov", "c-hdv.mov");

	ozra_host::set_module_debug("clipfeed", 4);
	LogCapture log;
	std::vector<ozra_discovery_item *> items = discover();
	ozra_host::set_module_debug("clipfeed", 0);
	ASSERT_EQ(items.size(), 3u) << log.text();
	const struct {
		const char *codec;
		int w;
		int h;
		size_t audio;
	} want[] = { { "hevc", 320, 180, 1 }, { "h264", 640, 360, 0 }, { "h264", 1440, 1080, 0 } };
	for (size_t i = 0; i < 3; i++) {
		ASSERT_EQ(items[i]->vstreams.current, 1u);
		const ozra_discovery_stream *v = stream_at(items[i]->vstreams, 0);
		EXPECT_STREQ(v->codec, want[i].codec);
		EXPECT_EQ(v->w, want[i].w);
		EXPECT_EQ(v->h, want[i].h);
		EXPECT_EQ(items[i]->astreams.current, want[i].audio);
		EXPECT_NE(items[i]->jpg, nullptr);
	}
	for (const char *line : { "Creating low res mjpg encoder 576x320",
		     "Creating low res mjpg encoder 192x320" }) {
		EXPECT_GE(log.count_at("DEBUG", line), 1u) << line << "\n" << log.text();
	}
	release(items);
}
