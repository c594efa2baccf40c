/*
 * Media frames: reference-counted records of one unit of media.
 *
 * A frame is an ao2 object. It carries the object id of the device it was
 * made for (a copy, or NULL), a stream number, a codec, a time stamp, one
 * data slot per ozra_framedata_type and one extra destructor per
 * ozra_framedestructor_type. A slot holds its data in one of four ways:
 * pointed at (OZRA_ALLOC_NONE), host allocator memory that the frame frees
 * (OZRA_ALLOC_MEM), an ao2 reference that the frame releases (OZRA_ALLOC_REF),
 * or, in the decoded slot only, a picture that the host decoder made and the
 * frame frees with av_frame_free.
 *
 * Limits: the reference count is atomic, so frames may be taken and released
 * on any thread, and the last release may come from any of them. The fields
 * and slots are not locked: a frame is filled by one thread (its producer,
 * or the decoder or encoder it is handed to) before others read it.
 */
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "ozra/ozra.h"
#include "internal.h"

namespace {

/* How a slot holds its data: the public alloc types plus the decoder's own pictures. */
enum slot_hold {
	SLOT_POINTED = OZRA_ALLOC_NONE,
	SLOT_MEM = OZRA_ALLOC_MEM,
	SLOT_REF = OZRA_ALLOC_REF,
	SLOT_PICTURE, /* an AVFrame that the host decoder made; av_frame_free at release */
};

struct frame_slot {
	void *data;          /* NULL when the slot is empty */
	size_t size;         /* bytes of data (0 for a picture) */
	enum slot_hold hold; /* what releasing the slot does */
};

struct frame_destructor {
	ozra_frame_destructor_fn fn; /* NULL when none of this kind is set */
	void *data;                  /* passed to fn */
};

} // namespace

struct ozra_frame {
	char *objid;                  /* copy of the device's object id, or NULL */
	enum ozra_stream_num stream;  /* stream the frame belongs to */
	enum ozra_codec codec;        /* codec of the encoded slot; OZRA_CODEC_UNKNOWN until set */
	struct timeval pts;           /* time stamp given by the producer */
	struct frame_slot slots[OZRA_FRAMEDATA_COUNT];
	struct frame_destructor destructors[OZRA_FRAME_DESTRUCTOR_COUNT];
};

namespace {

/* Gives up whatever a slot held, the way it was held. */
void release_slot(const struct frame_slot &slot)
{
	if (slot.data == nullptr) {
		return;
	}
	switch (slot.hold) {
	case SLOT_POINTED:
		break;
	case SLOT_MEM:
		__ozra_free(slot.data, OZRA_CALLER);
		break;
	case SLOT_REF:
		__ao2_ref(slot.data, -1, "frame: release slot data", OZRA_CALLER);
		break;
	case SLOT_PICTURE: {
		AVFrame *picture = static_cast<AVFrame *>(slot.data);

		av_frame_free(&picture);
		break;
	}
	}
}

/*
 * Puts data into a slot and releases what it held before. Handing back the
 * very data that the slot already owns (memory or a decoder picture) keeps it
 * owned rather than freeing what the caller is still using.
 */
void replace_slot(struct ozra_frame *frame, enum ozra_framedata_type type, void *data,
	size_t size, enum slot_hold hold)
{
	struct frame_slot &slot = frame->slots[type];
	const struct frame_slot old = slot;

	if (data != nullptr && data == old.data && (old.hold == SLOT_MEM || old.hold == SLOT_PICTURE)) {
		slot.size = size;
		return;
	}
	slot.data = data;
	slot.size = data != nullptr ? size : 0;
	slot.hold = data != nullptr ? hold : SLOT_POINTED;
	release_slot(old);
}

/* ao2 destructor: the extra destructors first (they see the frame whole), then the slots. */
void frame_destroy(void *obj)
{
	struct ozra_frame *frame = static_cast<struct ozra_frame *>(obj);

	for (const struct frame_destructor &d : frame->destructors) {
		if (d.fn != nullptr) {
			d.fn(frame, d.data);
		}
	}
	for (const struct frame_slot &slot : frame->slots) {
		release_slot(slot);
	}
	__ozra_free(frame->objid, OZRA_CALLER);
}

bool valid_slot(int type)
{
	return type >= 0 && type < OZRA_FRAMEDATA_COUNT;
}

} // namespace

struct ozra_frame *ozra_frame_alloc(const char *objid, enum ozra_stream_num stream)
{
	struct ozra_frame *frame = static_cast<struct ozra_frame *>(__ao2_alloc(sizeof(*frame),
		frame_destroy, AO2_ALLOC_OPT_LOCK_MUTEX, "frame: new", OZRA_CALLER));

	/* The allocator reports its own failures. */
	if (frame == nullptr) {
		return nullptr;
	}
	/* __ao2_alloc zero-fills: empty slots, no destructors, pts 0. */
	frame->stream = stream;
	frame->codec = OZRA_CODEC_UNKNOWN;
	if (objid != nullptr) {
		frame->objid = __ozra_strdup(objid, OZRA_CALLER);
		if (frame->objid == nullptr) {
			__ao2_ref(frame, -1, "frame: drop half-made frame", OZRA_CALLER);
			return nullptr;
		}
	}
	return frame;
}

int ozra_frame_set_data(struct ozra_frame *frame, enum ozra_framedata_type type, void *data,
	size_t size, enum ozra_alloc_type alloc)
{
	if (frame == nullptr || !valid_slot(type)) {
		ozra_log(OZRA_LOG_ERROR, "Bad frame data slot %d\n", static_cast<int>(type));
		return -1;
	}
	if (alloc != OZRA_ALLOC_NONE && alloc != OZRA_ALLOC_MEM && alloc != OZRA_ALLOC_REF) {
		ozra_log(OZRA_LOG_ERROR, "Bad alloc type %d for frame data slot %d\n",
			static_cast<int>(alloc), static_cast<int>(type));
		return -1;
	}
	/* A picture is an AVFrame: neither __ozra_free nor an ao2 release can free it. */
	if (type == OZRA_FRAMEDATA_DECODED && alloc != OZRA_ALLOC_NONE) {
		ozra_log(OZRA_LOG_ERROR, "A decoded picture can only be attached with OZRA_ALLOC_NONE\n");
		return -1;
	}
	replace_slot(frame, type, data, size, static_cast<enum slot_hold>(alloc));
	return 0;
}

void *ozra_frame_get_data(struct ozra_frame *frame, enum ozra_framedata_type type, size_t *size)
{
	if (frame == nullptr || !valid_slot(type)) {
		if (size != nullptr) {
			*size = 0;
		}
		return nullptr;
	}
	if (size != nullptr) {
		*size = frame->slots[type].size;
	}
	return frame->slots[type].data;
}

int ozra_frame_set_destructor(struct ozra_frame *frame, enum ozra_framedestructor_type type,
	ozra_frame_destructor_fn destructor, void *data)
{
	if (frame == nullptr || type < 0 || type >= OZRA_FRAME_DESTRUCTOR_COUNT) {
		ozra_log(OZRA_LOG_ERROR, "Bad frame destructor kind %d\n", static_cast<int>(type));
		return -1;
	}
	frame->destructors[type].fn = destructor;
	frame->destructors[type].data = destructor != nullptr ? data : nullptr;
	return 0;
}

void ozra_frame_set_codec(struct ozra_frame *frame, enum ozra_codec codec)
{
	if (frame != nullptr) {
		frame->codec = codec;
	}
}

void ozra_frame_set_pts(struct ozra_frame *frame, struct timeval pts)
{
	if (frame != nullptr) {
		frame->pts = pts;
	}
}

enum ozra_codec ozra_frame_get_codec(const struct ozra_frame *frame)
{
	return frame != nullptr ? frame->codec : OZRA_CODEC_UNKNOWN;
}

struct timeval ozra_frame_get_pts(const struct ozra_frame *frame)
{
	return frame != nullptr ? frame->pts : timeval{};
}

const char *ozra_frame_get_objid(const struct ozra_frame *frame)
{
	return frame != nullptr ? frame->objid : nullptr;
}

enum ozra_stream_num ozra_frame_get_stream(const struct ozra_frame *frame)
{
	return frame != nullptr ? frame->stream : OZRA_STREAM_LOW;
}

/* The decoder's pictures belong to the frame from here on. 0, or -1 without a frame. */
int ozra_frame_attach_picture(struct ozra_frame *frame, AVFrame *picture)
{
	if (frame == nullptr) {
		return -1;
	}
	replace_slot(frame, OZRA_FRAMEDATA_DECODED, picture, 0, SLOT_PICTURE);
	return 0;
}
