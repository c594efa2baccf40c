/*
 * UDP datagrams out of a capture file.  Every header is read through a
 * bounds-checked network-order reader over the captured bytes; a packet
 * whose headers do not fit in what was captured is skipped.
 */
#include "elta_sim_pcap.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

namespace eltasim {

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_QINQ = 0x88A8;
constexpr uint8_t IPPROTO_UDP_NUM = 17;
// The limit on the tag loop. A packet with a fifth tag still shows a VLAN ethertype when the loop
// stops, matches neither IP version and is counted as not UDP.
constexpr int MAX_VLAN_TAGS = 4;
constexpr int CAPTURE_SNAPLEN = 65535;
constexpr uint8_t IPPROTO_TCP_NUM = 6;
constexpr uint8_t SYNTHETIC_TTL = 64;
constexpr uint16_t TCP_WINDOW = 65535;
constexpr size_t IPV4_HEADER = 20;
constexpr size_t IPV6_HEADER = 40;
constexpr size_t TCP_HEADER = 20;
constexpr size_t UDP_HEADER = 8;
// With the step, the third connection of a file (connections_ is 2) starts at 0x12000000 for the
// client and 0x52000000 for the server, so streams are easy to tell apart.
constexpr uint32_t CLIENT_ISN = 0x10000000; /* first sequence numbers, one step per connection */
constexpr uint32_t SERVER_ISN = 0x50000000;
constexpr uint32_t ISN_STEP = 0x01000000;

// Lets a unique_ptr own the handle, so that every early return in read_pcap_datagrams closes it.
struct PcapCloser {
	void operator()(pcap_t *p) const { pcap_close(p); }
};

/* Network-order reads within a captured packet. */
class NetReader {
public:
	NetReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}
	// Compares by subtraction because off + n could wrap. With 60 bytes captured, has(58, 4)
	// passes the first test but fails the second, as only 2 bytes remain.
	bool has(size_t off, size_t n) const { return off <= len_ && n <= len_ - off; }
	// Out of range gives 0, which can also be real data, so the callers test has() first.
	uint8_t u8(size_t off) const { return has(off, 1) ? data_[off] : 0; }
	uint16_t u16(size_t off) const
	{
		return has(off, 2) ? static_cast<uint16_t>(data_[off] << 8 | data_[off + 1]) : 0;
	}
	uint32_t u32_host(size_t off) const /* DLT_NULL's family word, in the writer's order */
	{
		uint32_t v = 0;
		if (has(off, 4)) {
			// Copied rather than read through a cast pointer, since packet data need not be
			// aligned.
			memcpy(&v, data_ + off, 4);
		}
		return v;
	}
	// Unchecked, unlike the reads above: the caller must have tested the range with has() or
	// against len().
	const uint8_t *at(size_t off) const { return data_ + off; }
	size_t len() const { return len_; }

private:
	const uint8_t *data_;
	size_t len_;
};

enum class Skip { NONE, NOT_UDP, FRAGMENT, TRUNCATED };

using IpAt = std::optional<std::pair<size_t, int>>; /* offset of the IP header, and its version */

/* A link layer that names the network protocol by an ethertype. */
struct EtherLink {
	int dlt;
	size_t header;       /* bytes before the IP header (before any VLAN tag) */
	size_t ethertype_at;
	bool vlan_tags;      /* 802.1Q and 802.1ad tags may follow */
};

constexpr EtherLink ETHER_LINKS[] = {
	{.dlt = DLT_EN10MB, .header = 14, .ethertype_at = 12, .vlan_tags = true},
	{.dlt = DLT_LINUX_SLL, .header = 16, .ethertype_at = 14, .vlan_tags = false},
	{.dlt = DLT_LINUX_SLL2, .header = 20, .ethertype_at = 0, .vlan_tags = false},
};

IpAt find_ip_by_ethertype(const NetReader &r, const EtherLink &link)
{
	// Covers the ethertype read as well, because in each table row the two bytes at ethertype_at
	// lie within the header.
	if (!r.has(0, link.header)) {
		return std::nullopt;
	}
	uint16_t ethertype = r.u16(link.ethertype_at);
	size_t off = link.header;
	// The ethertype that announced a tag is already consumed, so off points at 2 bytes of tag data
	// followed by the next ethertype. One tag on Ethernet: 0x8100 at 12, the next ethertype at 16,
	// the IP header at 18.
	for (int i = 0; link.vlan_tags && i < MAX_VLAN_TAGS && (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ);
	     i++) {
		if (!r.has(off, 4)) {
			return std::nullopt;
		}
		ethertype = r.u16(off + 2);
		off += 4;
	}
	if (ethertype == ETHERTYPE_IPV4) {
		return std::make_pair(off, 4);
	}
	if (ethertype == ETHERTYPE_IPV6) {
		return std::make_pair(off, 6);
	}
	return std::nullopt;
}

/* After a loopback header: the address family in the capturing machine's byte order. */
IpAt find_ip_by_family(const NetReader &r)
{
	if (!r.has(0, 4)) {
		return std::nullopt;
	}
	uint32_t fam = r.u32_host(0);
	// The file may come from a machine of the other byte order, and DLT_LOOP stores the family in
	// network order, so a value matches in either order: 2 may read as 0x02000000.
	uint32_t swapped = __builtin_bswap32(fam);
	auto is = [&](uint32_t v) { return fam == v || swapped == v; };
	if (is(2)) {
		return std::make_pair(size_t{4}, 4);
	}
	if (is(10) || is(24) || is(28) || is(30)) { /* AF_INET6 on Linux and the BSDs */
		return std::make_pair(size_t{4}, 6);
	}
	return std::nullopt;
}

/* The IP header's offset and version, from the link layer. */
IpAt find_ip(const NetReader &r, int dlt)
{
	for (const EtherLink &link : ETHER_LINKS) {
		if (link.dlt == dlt) {
			return find_ip_by_ethertype(r, link);
		}
	}
	switch (dlt) {
	case DLT_NULL:
	case DLT_LOOP:
		return find_ip_by_family(r);
	case DLT_RAW:
#ifdef DLT_IPV4
	case DLT_IPV4:
	case DLT_IPV6:
#endif
		if (!r.has(0, 1)) {
			return std::nullopt;
		}
		// Raw IP has no protocol field, so the version is the top nibble of the first byte: 0x45
		// gives 4. Other values pass through here and are turned down by parse_packet.
		return std::make_pair(size_t{0}, r.u8(0) >> 4);
	default:
		return std::nullopt;
	}
}

/* The UDP payload of one packet into *d, or why it was skipped. */
Skip parse_packet(const NetReader &r, int dlt, Datagram *d)
{
	// Works inward from link layer to IP to UDP. *d is written only after the last check, so a
	// skipped packet leaves it as the caller passed it.
	auto ip = find_ip(r, dlt);
	if (!ip) {
		return Skip::NOT_UDP;
	}
	size_t off = ip->first;
	size_t udp = 0;
	char text[INET6_ADDRSTRLEN] = "";

	if (ip->second == 4) {
		if (!r.has(off, 20) || (r.u8(off) >> 4) != 4) {
			return Skip::NOT_UDP;
		}
		// The header length is in 32-bit words: a first byte of 0x46 means 6 * 4 = 24 bytes, 4 of
		// them options, which are stepped over to reach UDP.
		size_t ihl = static_cast<size_t>(r.u8(off) & 0x0f) * 4;
		uint16_t frag = r.u16(off + 6);
		if (ihl < 20 || !r.has(off, ihl) || r.u8(off + 9) != IPPROTO_UDP_NUM) {
			return Skip::NOT_UDP;
		}
		// The mask joins the more-fragments bit (0x2000) and the 13-bit offset (0x1fff) but leaves
		// out don't-fragment (0x4000), which whole datagrams often carry. A first fragment is
		// skipped too, as it holds only part of the payload.
		if ((frag & 0x3fff) != 0) { /* more fragments, or a fragment offset */
			return Skip::FRAGMENT;
		}
		inet_ntop(AF_INET, r.at(off + 12), text, sizeof(text));
		udp = off + ihl;
	} else if (ip->second == 6) {
		if (!r.has(off, 40) || (r.u8(off) >> 4) != 6) {
			return Skip::NOT_UDP;
		}
		// An IPv6 fragment carries its own extension header, so it is counted as not UDP, not as a
		// fragment.
		if (r.u8(off + 6) != IPPROTO_UDP_NUM) { /* extension headers are not followed */
			return Skip::NOT_UDP;
		}
		inet_ntop(AF_INET6, r.at(off + 8), text, sizeof(text));
		udp = off + 40;
	} else {
		return Skip::NOT_UDP;
	}
	if (!r.has(udp, 8)) {
		return Skip::TRUNCATED;
	}
	int64_t udp_len = r.u16(udp + 4);
	// The UDP length includes its 8-byte header. A smaller value would put the end of the payload
	// before its start.
	if (udp_len < 8) {
		return Skip::NOT_UDP;
	}
	// The UDP length, not the captured length, sets the payload's end, so link padding stays out.
	// In a 60-byte frame with UDP at 34 and a length of 12, 26 bytes remain, 4 are payload and 14
	// are padding.
	if (static_cast<int64_t>(r.len()) - static_cast<int64_t>(udp) < udp_len) {
		return Skip::TRUNCATED;
	}
	d->src = text;
	d->src_port = r.u16(udp);
	d->dst_port = r.u16(udp + 2);
	d->payload.assign(r.at(udp + 8), r.at(udp + static_cast<size_t>(udp_len)));
	return Skip::NONE;
}

} // namespace

int read_pcap_datagrams(const std::string &path, const std::string &filter, std::vector<Datagram> *out,
			std::string *error, PcapStats *stats, size_t limit)
{
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	PcapStats local;
	// The counters are added to, not reset, so a caller can total several files in one PcapStats.
	PcapStats &st = stats != nullptr ? *stats : local;

	std::unique_ptr<pcap_t, PcapCloser> p(pcap_open_offline(path.c_str(), errbuf));
	if (p == nullptr) {
		*error = path + ": " + errbuf;
		return -1;
	}
	if (!filter.empty()) {
		struct bpf_program prog;
		if (pcap_compile(p.get(), &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
			*error = "filter \"" + filter + "\": " + pcap_geterr(p.get());
			return -1;
		}
		int rc = pcap_setfilter(p.get(), &prog);
		// The handle keeps its own copy of the filter, so the program is freed here, before rc is
		// looked at, and both outcomes release it.
		pcap_freecode(&prog);
		if (rc != 0) {
			*error = "filter \"" + filter + "\": " + pcap_geterr(p.get());
			return -1;
		}
	}
	int dlt = pcap_datalink(p.get());
	// Cleared only once the file and filter are accepted: an earlier failure leaves the caller's
	// old contents.
	out->clear();
	struct pcap_pkthdr *hdr;
	const u_char *data;
	int rc = 0;
	// The limit is tested before reading and counts kept datagrams, not packets. The data pointer
	// is valid only until the next read, which is why parse_packet copies the payload.
	while (out->size() < limit && (rc = pcap_next_ex(p.get(), &hdr, &data)) == 1) {
		st.packets++;
		Datagram d;
		d.ts = static_cast<double>(hdr->ts.tv_sec) + static_cast<double>(hdr->ts.tv_usec) / 1e6;
		// caplen is what the file holds; the packet's length on the wire may be larger.
		switch (parse_packet(NetReader(data, hdr->caplen), dlt, &d)) {
		case Skip::NONE:
			st.datagrams++;
			out->push_back(std::move(d));
			break;
		case Skip::NOT_UDP:
			st.not_udp++;
			break;
		case Skip::FRAGMENT:
			st.fragments++;
			break;
		case Skip::TRUNCATED:
			st.truncated++;
			break;
		}
	}
	// Reaching the end of the file gives another code and is a success. After a read error the
	// datagrams already read stay in *out.
	if (out->size() < limit && rc == PCAP_ERROR) {
		*error = path + ": " + pcap_geterr(p.get());
		return -1;
	}
	return 0;
}

namespace {

void put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
	put16(p, static_cast<uint16_t>(v >> 16));
	put16(p + 2, static_cast<uint16_t>(v));
}

/* Ones' complement sum of 16-bit big-endian words, carried into 32 bits. */
uint32_t sum16(std::span<const uint8_t> b, uint32_t sum = 0)
{
	// A running total can be passed in to chain several pieces. Each piece but the last needs an
	// even length, because an odd final byte is padded as the high half of a word.
	size_t i = 0;
	for (; i + 1 < b.size(); i += 2) {
		sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
	}
	if (i < b.size()) {
		sum += static_cast<uint32_t>(b[i] << 8);
	}
	return sum;
}

uint16_t fold(uint32_t sum)
{
	// One pass may carry again, hence the loop: 0x2fffe becomes 0x10000, then 1, and the result is
	// 0xfffe.
	while (sum >> 16) {
		sum = (sum & 0xffff) + (sum >> 16);
	}
	return static_cast<uint16_t>(~sum);
}

/* The address bytes of an IPv4 or IPv6 socket address, and its port. */
std::span<const uint8_t> address_bytes(const sockaddr_storage &ss)
{
	// The span points into ss, which must outlive it. Any family other than AF_INET6 is read as
	// IPv4.
	if (ss.ss_family == AF_INET6) {
		const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
		return {reinterpret_cast<const uint8_t *>(&a->sin6_addr), 16};
	}
	const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
	return {reinterpret_cast<const uint8_t *>(&a->sin_addr), 4};
}

uint16_t port_of(const sockaddr_storage &ss)
{
	return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port
					      : reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
}

} // namespace

CaptureWriter::~CaptureWriter()
{
	// A destructor cannot report a failed write; a caller that needs to know calls close() first.
	std::string ignored;
	close(&ignored);
}

int CaptureWriter::open(const std::string &path, std::string *error)
{
	std::string ignored;
	close(&ignored);
	pcap_ = pcap_open_dead(DLT_RAW, CAPTURE_SNAPLEN);
	if (pcap_ == nullptr) {
		*error = "cannot make a capture handle";
		return -1;
	}
	dumper_ = pcap_dump_open(pcap_, path.c_str());
	// The error text lives in the handle, so it is copied before the handle is closed.
	if (dumper_ == nullptr) {
		*error = path + ": " + pcap_geterr(pcap_);
		pcap_close(pcap_);
		pcap_ = nullptr;
		return -1;
	}
	path_ = path;
	packets_ = 0;
	tcp_open_ = false;
	// Back to 0 so that the sequence numbers of each file start from the same values.
	connections_ = 0;
	return 0;
}

int CaptureWriter::flush(std::string *error)
{
	if (dumper_ == nullptr) {
		return 0;
	}
	// pcap_dump returns nothing, so the stream's error flag is how a packet write that failed
	// earlier comes to light.
	if (pcap_dump_flush(dumper_) != 0 || ferror(pcap_dump_file(dumper_)) != 0) {
		*error = path_ + ": write failed: " + strerror(errno);
		return -1;
	}
	return 0;
}

int CaptureWriter::close(std::string *error)
{
	if (dumper_ == nullptr) {
		return 0;
	}
	int rc = flush(error);
	FILE *f = pcap_dump_file(dumper_);
	/* pcap_dump_close gives no result: flush once more and check the stream before it closes. */
	if (rc == 0 && (fflush(f) != 0 || (fsync(fileno(f)) != 0 && errno != EINVAL))) { /* EINVAL: a pipe */
		*error = path_ + ": write failed: " + strerror(errno);
		rc = -1;
	}
	// Both handles are released and cleared even after a failed write, so the error is reported
	// once and is_open() turns false.
	pcap_dump_close(dumper_);
	pcap_close(pcap_);
	dumper_ = nullptr;
	pcap_ = nullptr;
	return rc;
}

void CaptureWriter::write_packet(const sockaddr_storage &src, const sockaddr_storage &dst, uint8_t protocol,
				 std::span<const uint8_t> transport)
{
	bool v6 = src.ss_family == AF_INET6;
	size_t ip_len = v6 ? IPV6_HEADER : IPV4_HEADER;
	// Such packets are dropped without a word and not counted in packets_. For IPv4 the transport
	// part may be at most 65535 - 20 = 65515 bytes.
	if (dumper_ == nullptr || src.ss_family != dst.ss_family || ip_len + transport.size() > CAPTURE_SNAPLEN) {
		return;
	}
	std::vector<uint8_t> pkt(ip_len + transport.size());
	uint8_t *ip = pkt.data();
	std::span<const uint8_t> s = address_bytes(src), d = address_bytes(dst);
	if (v6) {
		ip[0] = 0x60;
		// IPv6 gives the length after its header, while the IPv4 field below gives the whole
		// packet.
		put16(ip + 4, static_cast<uint16_t>(transport.size()));
		ip[6] = protocol;
		ip[7] = SYNTHETIC_TTL;
		memcpy(ip + 8, s.data(), 16);
		memcpy(ip + 24, d.data(), 16);
	} else {
		ip[0] = 0x45;
		put16(ip + 2, static_cast<uint16_t>(pkt.size()));
		put16(ip + 4, ip_id_++);
		put16(ip + 6, 0x4000); /* don't fragment */
		ip[8] = SYNTHETIC_TTL;
		ip[9] = protocol;
		memcpy(ip + 12, s.data(), 4);
		memcpy(ip + 16, d.data(), 4);
		// Done last, since it covers all the other header fields and needs its own two bytes still
		// zero.
		put16(ip + 10, fold(sum16({ip, IPV4_HEADER})));
	}
	if (!transport.empty()) {
		memcpy(ip + ip_len, transport.data(), transport.size());
	}

	/* The transport checksum covers a pseudo header of addresses, protocol and length. */
	uint32_t sum = sum16(s);
	// Chaining the sums works because addresses are 4 or 16 bytes, both even.
	sum = sum16(d, sum);
	sum += protocol;
	sum += static_cast<uint32_t>(transport.size() & 0xffff) + static_cast<uint32_t>(transport.size() >> 16);
	// The checksum field inside the transport header must still be 0 here; tcp_segment and udp
	// both leave it so.
	uint16_t csum = fold(sum16({ip + ip_len, transport.size()}, sum));
	if (protocol == IPPROTO_UDP_NUM && csum == 0) {
		csum = 0xffff; /* 0 means "no checksum" in UDP */
	}
	put16(ip + ip_len + (protocol == IPPROTO_UDP_NUM ? 6 : 16), csum);

	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	pcap_pkthdr h{};
	h.ts.tv_sec = now.tv_sec;
	h.ts.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
	h.caplen = static_cast<bpf_u_int32>(pkt.size());
	h.len = h.caplen;
	pcap_dump(reinterpret_cast<u_char *>(dumper_), &h, pkt.data());
	packets_++;
}

void CaptureWriter::tcp_segment(bool from_server, uint8_t flags, std::span<const uint8_t> payload)
{
	std::vector<uint8_t> seg(TCP_HEADER + payload.size());
	const sockaddr_storage &src = from_server ? server_ : client_;
	const sockaddr_storage &dst = from_server ? client_ : server_;
	// A reference, so that the advance below is kept for this side's next segment; the other
	// side's number is only read, as the acknowledgement.
	uint32_t &seq = from_server ? server_seq_ : client_seq_;
	uint32_t ack = from_server ? client_seq_ : server_seq_;

	put16(seg.data(), port_of(src));
	put16(seg.data() + 2, port_of(dst));
	put32(seg.data() + 4, seq);
	put32(seg.data() + 8, (flags & ACK) != 0 ? ack : 0);
	seg[12] = static_cast<uint8_t>((TCP_HEADER / 4) << 4);
	seg[13] = flags;
	put16(seg.data() + 14, TCP_WINDOW);
	if (!payload.empty()) {
		memcpy(seg.data() + TCP_HEADER, payload.data(), payload.size());
	}
	// SYN and FIN each take up one sequence number, as a byte would. After a SYN at 0x10000000 the
	// other side acknowledges 0x10000001; a bare ACK advances nothing.
	seq += static_cast<uint32_t>(payload.size()) + ((flags & (SYN | FIN)) != 0 ? 1 : 0);
	write_packet(src, dst, IPPROTO_TCP_NUM, seg);
}

void CaptureWriter::tcp_open(const sockaddr_storage &client, const sockaddr_storage &server)
{
	if (dumper_ == nullptr) {
		return;
	}
	if (tcp_open_) {
		// Ends the old stream with its own addresses and numbers, before they are overwritten
		// below.
		tcp_close(true);
	}
	client_ = client;
	server_ = server;
	client_seq_ = CLIENT_ISN + connections_ * ISN_STEP;
	server_seq_ = SERVER_ISN + connections_ * ISN_STEP;
	connections_++;
	tcp_open_ = true;
	tcp_segment(false, SYN, {});
	tcp_segment(true, SYN | ACK, {});
	tcp_segment(false, ACK, {});
}

void CaptureWriter::tcp_data(bool from_server, std::span<const uint8_t> bytes)
{
	if (dumper_ == nullptr || !tcp_open_ || bytes.empty()) {
		return;
	}
	tcp_segment(from_server, PSH | ACK, bytes);
}

void CaptureWriter::tcp_close(bool by_server)
{
	if (dumper_ == nullptr || !tcp_open_) {
		return;
	}
	tcp_segment(by_server, FIN | ACK, {});
	tcp_segment(!by_server, FIN | ACK, {});
	tcp_segment(by_server, ACK, {});
	tcp_open_ = false;
}

void CaptureWriter::udp(const sockaddr_storage &src, const sockaddr_storage &dst, std::span<const uint8_t> payload)
{
	// The UDP length field has 16 bits. write_packet then applies the tighter limit that includes
	// the IP header.
	if (dumper_ == nullptr || UDP_HEADER + payload.size() > 65535) {
		return;
	}
	std::vector<uint8_t> dgram(UDP_HEADER + payload.size());
	put16(dgram.data(), port_of(src));
	put16(dgram.data() + 2, port_of(dst));
	put16(dgram.data() + 4, static_cast<uint16_t>(dgram.size()));
	if (!payload.empty()) {
		memcpy(dgram.data() + UDP_HEADER, payload.data(), payload.size());
	}
	write_packet(src, dst, IPPROTO_UDP_NUM, dgram);
}

} // namespace eltasim
