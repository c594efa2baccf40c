/*
 * The screening of what a radar sends on one connection: a datagram that
 * repeats, byte for byte, one of the last 64 is dropped, and so is a
 * numbered track report older than the newest. Each kind is said once per
 * connection and counted, the counts said when the connection ends.
 *
 * Limits: datagrams of up to 1500 bytes are remembered; without the memory
 * for them no repeat is dropped. No lock: the record belongs to the session
 * thread.
 */
#ifndef RADWATCH_RW_SCREEN_H
#define RADWATCH_RW_SCREEN_H

#include <cstddef>
#include <cstdint>

#define RW_SCREEN_RECENT_DATAGRAMS 64  /* datagrams remembered to drop repeats */
#define RW_SCREEN_DATAGRAM_SIZE 1500   /* largest datagram remembered, and read by the session */

/* The last datagrams of the radar on this connection, by which a repeat is known. */
struct rw_screen_recent {
	uint64_t hash[RW_SCREEN_RECENT_DATAGRAMS];    /* FNV-1a of each datagram */
	uint16_t length[RW_SCREEN_RECENT_DATAGRAMS];  /* its bytes */
	unsigned char bytes[RW_SCREEN_RECENT_DATAGRAMS][RW_SCREEN_DATAGRAM_SIZE];
	unsigned int next;   /* the slot the next datagram goes to */
	unsigned int filled; /* slots holding a datagram */
};

/* What screening keeps for one connection. */
struct rw_screen {
	struct rw_screen_recent *recent;  /* the radar's last datagrams, or null: no repeats dropped */
	bool have_report;            /* a track report came on this connection */
	bool numbered;               /* its ser_num grew from one report to the next */
	uint32_t newest_report;      /* the newest ser_num seen (serial arithmetic) */
	uint64_t repeats_dropped;    /* datagrams dropped as repeats, on this connection */
	uint64_t late_dropped;       /* numbered reports dropped as older than the newest */
};

/* Allocates the memory of the last datagrams; without it (logged), no repeat is dropped. */
void rw_screen_init(struct rw_screen *sc);

/* Frees the memory of the last datagrams. */
void rw_screen_release(struct rw_screen *sc);

/* Begins a connection: no report seen, nothing remembered, nothing counted. */
void rw_screen_begin(struct rw_screen *sc);

/* Says what the connection dropped, with the counts, and clears them. */
void rw_screen_end_counts(struct rw_screen *sc, const char *host);

/*
 * Whether a datagram of the radar at host repeats, byte for byte, one of
 * the last 64 of this connection; one that does not is remembered. Counted
 * and said.
 */
bool rw_screen_repeated_datagram(struct rw_screen *sc, const char *host,
	const unsigned char *bytes, size_t len);

/*
 * Whether a track report of the radar at host is older than the newest of
 * this connection, once the radar is seen to number them (ser_num grew;
 * serial arithmetic, so the numbers may wrap). Counted and said; a constant
 * ser_num is never late, nor is ser_num 0, which carries no number.
 */
bool rw_screen_late_report(struct rw_screen *sc, const char *host, uint32_t ser_num);

#endif
