/*
 * ELTA message dump: the readable text of a message for the per-device
 * debug output. Reads nothing outside the 1516-byte record.
 */
#ifndef RADWATCH_ELTA_DUMP_H
#define RADWATCH_ELTA_DUMP_H

#include "ozra/str.h"

#include "elta_wire.h"

/*
 * Readable multi-line text of a message, chosen by its code alone; the caller
 * frees it with __ozra_free. NULL only when the host cannot allocate the text.
 */
struct ozra_str *elta_dump_message(const struct elta_msg *msg);

#endif
