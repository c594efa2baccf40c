/*
 * The TCP framing: the input is a byte stream from the radar, written into
 * one end of a local stream socket pair whose writing side is then shut, and
 * elta_receive_msg reads messages from the other end until it fails (at most
 * a few hundred: every message takes at least its 16-byte header).
 *
 * What must hold for every stream: a message is accepted only whole and
 * well-formed (16 <= size <= 1516, the body exactly size - 16 bytes), its
 * body beyond the size stays zero, and after a failure the reader stops.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "elta_wire.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_host();
	return 0;
}

static void check_message(const elta_msg *msg)
{
	const auto *body = reinterpret_cast<const uint8_t *>(msg->data.body);

	if (msg->hdr.size < ELTA_MSG_HEADER_SIZE || msg->hdr.size > ELTA_MSG_MAX_SIZE) {
		abort(); /* accepted a size outside the format */
	}
	for (size_t i = msg->hdr.size - ELTA_MSG_HEADER_SIZE; i < ELTA_MSG_BODY_SIZE; i++) {
		if (body[i] != 0) {
			abort(); /* bytes of another message, or stale bytes, behind the body */
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int sv[2];
	auto msg = std::make_unique<elta_msg>();
	size_t consumed = 0;

	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
		abort();
	}
	fuzz::write_all(sv[1], data, size);
	shutdown(sv[1], SHUT_WR);

	for (int i = 0; i < 1024; i++) {
		memset(msg.get(), 0xA5, sizeof(*msg)); /* the receive must clear what it does not fill */
		if (elta_receive_msg(sv[0], msg.get()) != 0) {
			break;
		}
		check_message(msg.get());
		consumed += msg->hdr.size;
		if (consumed > size) {
			abort(); /* more bytes accepted than were sent */
		}
	}

	close(sv[0]);
	close(sv[1]);
	return 0;
}
