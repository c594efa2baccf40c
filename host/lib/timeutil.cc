/* Time of day helpers: now, sum, difference, microseconds between. */
#include <sys/time.h>

#include "ozra/timeutil.h"

// Sums and differences normalise both operands first and the result again, so that last pass
// carries or borrows at most one second.
static const long usec_per_sec = 1000000;

/* Brings tv_usec into 0..999999, carrying into tv_sec. */
static struct timeval tv_normalise(struct timeval tv)
{
	if (tv.tv_usec >= usec_per_sec || tv.tv_usec <= -usec_per_sec) {
		tv.tv_sec += tv.tv_usec / usec_per_sec;
		tv.tv_usec %= usec_per_sec;
	}
	// Division truncates toward zero, so -1500000 has become -1 s and -500000 us; this borrow
	// makes it -2 s and 500000 us.
	if (tv.tv_usec < 0) {
		tv.tv_sec -= 1;
		tv.tv_usec += usec_per_sec;
	}
	return tv;
}

struct timeval ozra_tvnow(void)
{
	struct timeval tv;

	gettimeofday(&tv, nullptr);
	return tv;
}

struct timeval ozra_tvadd(struct timeval a, struct timeval b)
{
	a = tv_normalise(a);
	b = tv_normalise(b);
	a.tv_sec += b.tv_sec;
	a.tv_usec += b.tv_usec;
	return tv_normalise(a);
}

struct timeval ozra_tvsub(struct timeval a, struct timeval b)
{
	a = tv_normalise(a);
	b = tv_normalise(b);
	a.tv_sec -= b.tv_sec;
	a.tv_usec -= b.tv_usec;
	return tv_normalise(a);
}

int64_t ozra_tvdiff_us(struct timeval a, struct timeval b)
{
	// Widening before the subtraction keeps the product in 64 bits; the result is negative when a
	// is earlier.
	return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * usec_per_sec
		+ (static_cast<int64_t>(a.tv_usec) - b.tv_usec);
}
