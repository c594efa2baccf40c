/*
 * elta_dump_message on arbitrary messages: the input is the message's
 * 1516 bytes (a shorter input is followed by zero bytes, a longer one cut),
 * header included, so every code, size, track count and text field that
 * fills its width is tried. The message lies in a block of exactly its own
 * size, so a read past it is an ASan report.
 */
#include <cstdint>
#include <cstring>
#include <memory>

#include "elta_dump.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_host();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto msg = std::make_unique<elta_msg>();
	struct ozra_str *text;

	memset(msg.get(), 0, sizeof(*msg));
	memcpy(msg.get(), data, size < sizeof(*msg) ? size : sizeof(*msg));

	text = elta_dump_message(msg.get());
	if (text == nullptr) {
		return 0;
	}

	/* The text is a proper string of the length the record says. */
	if (strlen(ozra_str_buffer(text)) != text->used) {
		abort();
	}
	ozra_free(text);
	return 0;
}
