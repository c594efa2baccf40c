/*
 * Owning pointers for the FFmpeg objects of the decoder and the encoder, and
 * FFmpeg's text for an error code. Private to the host library.
 */
#ifndef OZRA_HOST_AV_UTIL_H
#define OZRA_HOST_AV_UTIL_H

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace ozra_av {

struct codec_context_free {
	void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct packet_free {
	void operator()(AVPacket *pkt) const { av_packet_free(&pkt); }
};
struct picture_free {
	void operator()(AVFrame *picture) const { av_frame_free(&picture); }
};
using codec_context_ptr = std::unique_ptr<AVCodecContext, codec_context_free>;
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;
using picture_ptr = std::unique_ptr<AVFrame, picture_free>;

/* FFmpeg's text for an error code, in a buffer that lives as long as the expression. */
struct error_text {
	char text[AV_ERROR_MAX_STRING_SIZE];
};

inline error_text describe_error(int err)
{
	error_text t{};

	av_strerror(err, t.text, sizeof(t.text));
	return t;
}

} // namespace ozra_av

#endif
