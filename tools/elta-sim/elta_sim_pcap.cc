/*
 * UDP datagrams out of a capture file.  Every header is read through a
 * bounds-checked network-order reader over the captured bytes; a packet
 * whose headers do not fit in what was captured is skipped.
 */
#include "elta_sim_pcap.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <optional>

namespace eltasim {

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_QINQ = 0x88A8;
constexpr uint8_t IPPROTO_UDP_NUM = 17;
constexpr int MAX_VLAN_TAGS = 4;

struct PcapCloser {
	void operator()(pcap_t *p) const { pcap_close(p); }
};

/* Network-order reads within a captured packet. */
class NetReader {
public:
	NetReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}
	bool has(size_t off, size_t n) const { return off <= len_ && n <= len_ - off; }
	uint8_t u8(size_t off) const { return has(off, 1) ? data_[off] : 0; }
	uint16_t u16(size_t off) const
	{
		return has(off, 2) ? static_cast<uint16_t>(data_[off] << 8 | data_[off + 1]) : 0;
	}
	uint32_t u32_host(size_t off) const /* DLT_NULL's family word, in the writer's order */
	{
		uint32_t v = 0;
		if (has(off, 4)) {
			memcpy(&v, data_ + off, 4);
		}
		return v;
	}
	const uint8_t *at(size_t off) const { return data_ + off; }
	size_t len() const { return len_; }

private:
	const uint8_t *data_;
	size_t len_;
};

enum class Skip { NONE, NOT_UDP, FRAGMENT, TRUNCATED };

/* Offset of the IP header and its version (4 or 6), from the link layer. */
std::optional<std::pair<size_t, int>> find_ip(const NetReader &r, int dlt)
{
	size_t off = 0;
	uint16_t ethertype = 0;

	switch (dlt) {
	case DLT_EN10MB:
		if (!r.has(0, 14)) {
			return std::nullopt;
		}
		ethertype = r.u16(12);
		off = 14;
		for (int i = 0; i < MAX_VLAN_TAGS && (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ); i++) {
			if (!r.has(off, 4)) {
				return std::nullopt;
			}
			ethertype = r.u16(off + 2);
			off += 4;
		}
		break;
	case DLT_LINUX_SLL:
		if (!r.has(0, 16)) {
			return std::nullopt;
		}
		ethertype = r.u16(14);
		off = 16;
		break;
	case DLT_LINUX_SLL2:
		if (!r.has(0, 20)) {
			return std::nullopt;
		}
		ethertype = r.u16(0);
		off = 20;
		break;
	case DLT_NULL:
	case DLT_LOOP: {
		if (!r.has(0, 4)) {
			return std::nullopt;
		}
		uint32_t fam = r.u32_host(0);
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
	case DLT_RAW:
#ifdef DLT_IPV4
	case DLT_IPV4:
	case DLT_IPV6:
#endif
		if (!r.has(0, 1)) {
			return std::nullopt;
		}
		return std::make_pair(size_t{0}, r.u8(0) >> 4);
	default:
		return std::nullopt;
	}
	if (ethertype == ETHERTYPE_IPV4) {
		return std::make_pair(off, 4);
	}
	if (ethertype == ETHERTYPE_IPV6) {
		return std::make_pair(off, 6);
	}
	return std::nullopt;
}

/* The UDP payload of one packet into *d, or why it was skipped. */
Skip parse_packet(const NetReader &r, int dlt, Datagram *d)
{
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
		size_t ihl = static_cast<size_t>(r.u8(off) & 0x0f) * 4;
		uint16_t frag = r.u16(off + 6);
		if (ihl < 20 || !r.has(off, ihl) || r.u8(off + 9) != IPPROTO_UDP_NUM) {
			return Skip::NOT_UDP;
		}
		if ((frag & 0x3fff) != 0) { /* more fragments, or a fragment offset */
			return Skip::FRAGMENT;
		}
		inet_ntop(AF_INET, r.at(off + 12), text, sizeof(text));
		udp = off + ihl;
	} else if (ip->second == 6) {
		if (!r.has(off, 40) || (r.u8(off) >> 4) != 6) {
			return Skip::NOT_UDP;
		}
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
	if (udp_len < 8) {
		return Skip::NOT_UDP;
	}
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
		pcap_freecode(&prog);
		if (rc != 0) {
			*error = "filter \"" + filter + "\": " + pcap_geterr(p.get());
			return -1;
		}
	}
	int dlt = pcap_datalink(p.get());
	out->clear();
	struct pcap_pkthdr *hdr;
	const u_char *data;
	int rc = 0;
	while (out->size() < limit && (rc = pcap_next_ex(p.get(), &hdr, &data)) == 1) {
		st.packets++;
		Datagram d;
		d.ts = static_cast<double>(hdr->ts.tv_sec) + static_cast<double>(hdr->ts.tv_usec) / 1e6;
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
	if (out->size() < limit && rc == PCAP_ERROR) {
		*error = path + ": " + pcap_geterr(p.get());
		return -1;
	}
	return 0;
}

} // namespace eltasim
