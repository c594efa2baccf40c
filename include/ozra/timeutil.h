/* Time of day helpers. */
#ifndef OZRA_TIMEUTIL_H
#define OZRA_TIMEUTIL_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

/* The current time of day. */
struct timeval ozra_tvnow(void);
/* a + b, microseconds normalised to 0..999999. */
struct timeval ozra_tvadd(struct timeval a, struct timeval b);
/* a - b, microseconds normalised to 0..999999. */
struct timeval ozra_tvsub(struct timeval a, struct timeval b);
/* a - b in microseconds. */
int64_t ozra_tvdiff_us(struct timeval a, struct timeval b);

OZRA_END_DECLS

#endif
