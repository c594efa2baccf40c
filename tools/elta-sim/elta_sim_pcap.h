/*
 * Reading the UDP datagrams of a packet capture, for replaying a radar's
 * reports as they were recorded on a site.
 *
 * Reads the classic capture files that tcpdump and tshark write (through
 * libpcap, so a pcapng file that libpcap reads works too) with Ethernet
 * (with VLAN tags), Linux cooked (v1 and v2), raw IP or loopback link
 * layers, IPv4 or IPv6.  Fragmented datagrams and datagrams cut by the
 * capture's snapshot length are skipped and counted.
 */
#ifndef ELTA_SIM_PCAP_H
#define ELTA_SIM_PCAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "elta_sim_wire.h"

namespace eltasim {

struct Datagram {
	double ts = 0;          /* capture time, seconds */
	std::string src;        /* source address text */
	uint16_t src_port = 0;
	uint16_t dst_port = 0;
	Bytes payload;
};

struct PcapStats {
	uint64_t packets = 0;   /* read from the file (after the filter) */
	uint64_t datagrams = 0; /* kept */
	uint64_t not_udp = 0;   /* other protocols or link layers */
	uint64_t fragments = 0;
	uint64_t truncated = 0; /* cut by the snapshot length */
};

/*
 * Reads the UDP datagrams of `path`, keeping the packets that the BPF
 * expression `filter` accepts (empty: all), in file order.  At most
 * `limit` datagrams are kept.  0, or -1 with *error set.
 */
int read_pcap_datagrams(const std::string &path, const std::string &filter, std::vector<Datagram> *out,
			std::string *error, PcapStats *stats = nullptr, size_t limit = 1000000);

} // namespace eltasim

#endif
