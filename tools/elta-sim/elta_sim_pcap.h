/*
 * Packet captures: reading the UDP datagrams of one, for replaying a
 * radar's reports as they were recorded on a site, and writing one of
 * everything the simulator sends and receives.
 *
 * Reads the classic capture files that tcpdump and tshark write (through
 * libpcap, so a pcapng file that libpcap reads works too) with Ethernet
 * (with VLAN tags), Linux cooked (v1 and v2), raw IP or loopback link
 * layers, IPv4 or IPv6.  Fragmented datagrams and datagrams cut by the
 * capture's snapshot length are skipped and counted.
 */
#ifndef ELTA_SIM_PCAP_H
#define ELTA_SIM_PCAP_H

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "elta_sim_wire.h"

struct pcap;        /* libpcap's pcap_t */
struct pcap_dumper; /* libpcap's pcap_dumper_t */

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

/*
 * Writes a capture file (pcap, raw IP link type) that Wireshark, tshark and
 * read_pcap_datagrams read: every message as one IPv4 or IPv6 packet with
 * a synthetic TCP or UDP header that carries the real addresses and ports,
 * and correct checksums.  A TCP connection gets a synthetic handshake when
 * it opens and FIN segments when it closes, and its segments carry running
 * sequence and acknowledgement numbers, so that the stream reassembles.
 * Packets are buffered; flush() writes them out.  Not thread-safe: one
 * owner writes.
 */
class CaptureWriter {
public:
	CaptureWriter() = default;
	CaptureWriter(const CaptureWriter &) = delete;
	CaptureWriter &operator=(const CaptureWriter &) = delete;
	~CaptureWriter();

	/* Creates (or truncates) the file.  0, or -1 with *error set. */
	int open(const std::string &path, std::string *error);
	bool is_open() const { return dumper_ != nullptr; }
	/* Flushes and closes; 0, or -1 with *error set when a write failed. */
	int close(std::string *error);
	/* 0, or -1 with *error set when a write failed (the capture stays open). */
	int flush(std::string *error);

	/* A new TCP connection from `client` to `server`; the previous one, if any, is closed first. */
	void tcp_open(const sockaddr_storage &client, const sockaddr_storage &server);
	/* Bytes of the current connection, from the server (the simulator) or from the client. */
	void tcp_data(bool from_server, std::span<const uint8_t> bytes);
	/* The end of the current connection, closed by the server or by the client. */
	void tcp_close(bool by_server);
	void udp(const sockaddr_storage &src, const sockaddr_storage &dst, std::span<const uint8_t> payload);

	uint64_t packets() const { return packets_; }

private:
	enum TcpFlags : uint8_t { FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10 };
	void tcp_segment(bool from_server, uint8_t flags, std::span<const uint8_t> payload);
	void write_packet(const sockaddr_storage &src, const sockaddr_storage &dst, uint8_t protocol,
			  std::span<const uint8_t> transport);

	struct pcap *pcap_ = nullptr;          /* a dead handle: only the file's link type */
	struct pcap_dumper *dumper_ = nullptr;
	std::string path_;
	uint64_t packets_ = 0;
	uint16_t ip_id_ = 0;
	bool tcp_open_ = false;
	sockaddr_storage client_{};
	sockaddr_storage server_{};
	uint32_t client_seq_ = 0;  /* next sequence number of each side */
	uint32_t server_seq_ = 0;
	uint32_t connections_ = 0;
};

} // namespace eltasim

#endif
