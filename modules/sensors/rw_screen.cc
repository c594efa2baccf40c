/*
 * The screening of a connection's messages: repeated datagrams, known by
 * their hash and then by their bytes among the last 64, and track reports
 * that come after a newer one, once the radar numbers them.
 *
 * Limits: one warning of each kind per connection, then a count said at its
 * end. Only the session thread touches the record.
 */
#include "rw_screen.h"

#include <algorithm>
#include <cstring>

#include "ozra/ozra.h"

void rw_screen_init(struct rw_screen *sc)
{
	sc->recent = static_cast<struct rw_screen_recent *>(ozra_malloc(sizeof(*sc->recent)));
	if (sc->recent == nullptr) {
		ozra_log(OZRA_LOG_WARNING, "No memory for the radar's last datagrams: repeated datagrams "
			"are not dropped in this start\n");
	}
}

void rw_screen_release(struct rw_screen *sc)
{
	ozra_free(sc->recent);
	sc->recent = nullptr;
}

void rw_screen_begin(struct rw_screen *sc)
{
	sc->have_report = false;
	sc->numbered = false;
	sc->newest_report = 0;
	sc->repeats_dropped = 0;
	sc->late_dropped = 0;
	if (sc->recent != nullptr) {
		sc->recent->next = 0;
		sc->recent->filled = 0;
	}
}

void rw_screen_end_counts(struct rw_screen *sc, const char *host)
{
	if (sc->repeats_dropped > 0 || sc->late_dropped > 0) {
		ozra_log(OZRA_LOG_WARNING, "This connection to the radar %s dropped %llu repeated "
			"datagrams and %llu late track reports\n", host,
			(unsigned long long)sc->repeats_dropped, (unsigned long long)sc->late_dropped);
	}
	sc->repeats_dropped = 0;
	sc->late_dropped = 0;
}

/* FNV-1a over the datagram: a repeat is looked for only where the hash matches. */
static uint64_t datagram_hash(const unsigned char *bytes, size_t len)
{
	uint64_t h = 14695981039346656037ULL;

	for (size_t i = 0; i < len; i++) {
		h = (h ^ bytes[i]) * 1099511628211ULL;
	}
	return h;
}

bool rw_screen_repeated_datagram(struct rw_screen *sc, const char *host,
	const unsigned char *bytes, size_t len)
{
	struct rw_screen_recent *r = sc->recent;
	uint64_t h;

	if (r == nullptr || len > RW_SCREEN_DATAGRAM_SIZE) {
		return false;
	}
	h = datagram_hash(bytes, len);
	for (unsigned int i = 0; i < r->filled; i++) {
		if (r->hash[i] == h && r->length[i] == len && memcmp(r->bytes[i], bytes, len) == 0) {
			if (sc->repeats_dropped++ == 0) {
				ozra_log(OZRA_LOG_WARNING, "Dropping a datagram of %zu bytes that repeats one of "
					"the last %d from the radar %s; repeats are counted for this connection\n",
					len, RW_SCREEN_RECENT_DATAGRAMS, host);
			}
			return true;
		}
	}
	r->hash[r->next] = h;
	r->length[r->next] = (uint16_t)len;
	memcpy(r->bytes[r->next], bytes, len);
	r->next = (r->next + 1) % RW_SCREEN_RECENT_DATAGRAMS;
	r->filled = std::min(r->filled + 1, (unsigned int)RW_SCREEN_RECENT_DATAGRAMS);
	return false;
}

/* ser_num 0 carries no number (a radar's out-of-sequence messages use it), so it is never late. */
bool rw_screen_late_report(struct rw_screen *sc, const char *host, uint32_t ser_num)
{
	int32_t ahead = (int32_t)(ser_num - sc->newest_report);

	if (ser_num == 0) {
		return false;
	}
	if (!sc->have_report) {
		sc->have_report = true;
		sc->newest_report = ser_num;
		return false;
	}
	if (ahead > 0) {
		sc->numbered = true;
		sc->newest_report = ser_num;
		return false;
	}
	if (ahead == 0 || !sc->numbered) {
		return false;
	}
	if (sc->late_dropped++ == 0) {
		ozra_log(OZRA_LOG_WARNING, "Dropping track report %u of the radar %s, which came after "
			"report %u; late reports are counted for this connection\n", ser_num, host,
			sc->newest_report);
	}
	return true;
}
