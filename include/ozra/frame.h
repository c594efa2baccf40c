/*
 * Media frames, the video decoder and the video encoder.
 *
 * A frame is a reference-counted host object (released with __ao2_ref -1 or
 * __ao2_cleanup_debug) with one data slot per ozra_framedata_type. Data
 * handed over with OZRA_ALLOC_NONE is only pointed at (its owner keeps it
 * alive); with OZRA_ALLOC_REF it is an __ao2_alloc object whose reference
 * passes to the frame. Extra destructors run when the frame is destroyed.
 * Frames are released on any thread.
 */
#ifndef OZRA_FRAME_H
#define OZRA_FRAME_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

enum ozra_codec {
	OZRA_CODEC_UNKNOWN = -1,
	OZRA_CODEC_MJPG = 0,
	OZRA_CODEC_M4V = 1,
	OZRA_CODEC_AAC = 3,
	OZRA_CODEC_H264 = 4,
	OZRA_CODEC_LOWRES_MJPG = 6,
	OZRA_CODEC_HEVC = 7,
	OZRA_CODEC_LATEST = 8,
};

enum ozra_framedata_type {
	OZRA_FRAMEDATA_ENCODED = 0,      /* compressed bytes */
	OZRA_FRAMEDATA_DECODED = 1,      /* a decoded picture, an FFmpeg AVFrame */
	OZRA_FRAMEDATA_CODEC_CONFIG = 2, /* codec configuration bytes */
	OZRA_FRAMEDATA_ANALYTICS = 3,
	OZRA_FRAMEDATA_USER = 4,
};

#define OZRA_FRAMEDATA_COUNT 5

enum ozra_alloc_type {
	OZRA_ALLOC_NONE = 0, /* the frame points at the data; its owner keeps it alive */
	OZRA_ALLOC_MEM = 1,  /* host allocator memory that the frame frees */
	OZRA_ALLOC_REF = 2,  /* an __ao2_alloc object; the caller's reference passes to the frame */
};

enum ozra_framedestructor_type {
	OZRA_FRAME_DESTRUCTOR_ENCODER = 0,
	OZRA_FRAME_DESTRUCTOR_DECODER = 1,
	OZRA_FRAME_DESTRUCTOR_HOOK = 2,
	OZRA_FRAME_DESTRUCTOR_DEVICE = 3,
	OZRA_FRAME_DESTRUCTOR_USER = 4,
};

#define OZRA_FRAME_DESTRUCTOR_COUNT 5

enum ozra_stream_num {
	OZRA_STREAM_LOW = 0,
	OZRA_STREAM_FULL = 1,
	OZRA_STREAM_REVIEW = 2,
	OZRA_STREAM_AUDIO = 10,
};

enum ozra_decoder_rate {
	OZRA_DECODER_RATE_FULL = 0,
	OZRA_DECODER_RATE_KEY_1FPS = 1,
	OZRA_DECODER_RATE_NONE = 2,
};

typedef void (*ozra_frame_destructor_fn)(struct ozra_frame *frame, void *data);

/* A new frame of a device (objid may be NULL) and stream, with one reference, or NULL. */
struct ozra_frame *ozra_frame_alloc(const char *objid, enum ozra_stream_num stream);

/*
 * Puts data of size bytes into a slot, releasing what the slot held before.
 * 0, or -1 for a bad slot or alloc type (an OZRA_ALLOC_REF reference then
 * stays with the caller).
 */
int ozra_frame_set_data(struct ozra_frame *frame, enum ozra_framedata_type type, void *data,
	size_t size, enum ozra_alloc_type alloc);

/* The data of a slot (size into *size when size is not NULL), or NULL. */
void *ozra_frame_get_data(struct ozra_frame *frame, enum ozra_framedata_type type, size_t *size);

/* Attaches a destructor of a kind, called with data when the frame is destroyed. 0 or -1. */
int ozra_frame_set_destructor(struct ozra_frame *frame, enum ozra_framedestructor_type type,
	ozra_frame_destructor_fn destructor, void *data);

void ozra_frame_set_codec(struct ozra_frame *frame, enum ozra_codec codec);
void ozra_frame_set_pts(struct ozra_frame *frame, struct timeval pts);

enum ozra_codec ozra_frame_get_codec(const struct ozra_frame *frame);
struct timeval ozra_frame_get_pts(const struct ozra_frame *frame);
/* The object id the frame was made for (NULL when none). */
const char *ozra_frame_get_objid(const struct ozra_frame *frame);
enum ozra_stream_num ozra_frame_get_stream(const struct ozra_frame *frame);

/*
 * A video decoder for H.264 or MJPEG (also HEVC and MPEG-4 Visual), or NULL
 * for a codec it cannot decode. rate selects which frames are decoded,
 * threads the decoding threads (0: the decoder's choice), flags is reserved
 * (0).
 */
struct ozra_video_decoder *ozra_video_decoder_create(const char *objid, enum ozra_codec codec,
	enum ozra_decoder_rate rate, int threads, int flags);

/*
 * Decodes a frame's encoded bytes (with its codec configuration in front when
 * the frame has one and the decoder has not seen it yet). Returns -11 while no
 * picture is ready, another negative number on error, or 0 or more with the
 * decoded AVFrame attached to the frame's OZRA_FRAMEDATA_DECODED slot (owned
 * by the frame).
 */
int ozra_video_decoder_decode(struct ozra_video_decoder *decoder, struct ozra_frame *frame);

/* Destroys *decoder (NULL allowed) and clears the pointer. */
void ozra_video_decoder_destroy(struct ozra_video_decoder **decoder);

/* A JPEG encoder (OZRA_CODEC_MJPG) making pictures of width x height, or NULL. */
struct ozra_video_encoder *ozra_video_encoder_create(const char *objid, enum ozra_codec codec,
	int width, int height);

/*
 * Scales the frame's decoded picture to the encoder's size and encodes one
 * picture into the frame's OZRA_FRAMEDATA_ENCODED slot. 0, or a negative number.
 */
int ozra_video_encoder_encode(struct ozra_video_encoder *encoder, struct ozra_frame *frame);

/* Destroys *encoder (NULL allowed) and clears the pointer. */
void ozra_video_encoder_destroy(struct ozra_video_encoder **encoder);

OZRA_END_DECLS

#endif
