/*
 * Reading captures: the UDP datagram of one packet under each link layer
 * the reader knows (Ethernet with and without VLAN tags, Linux cooked v1
 * and v2, loopback in either byte order, raw IP), and the packets it must
 * count rather than keep.
 */
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elta_sim_pcap.h"

namespace {

using eltasim::Bytes;
using eltasim::Datagram;
using eltasim::PcapStats;

const Bytes PAYLOAD = {'r', 'a', 'd', 'a', 'r'};

/* IPv4 + UDP 192.0.2.10:4000 -> 192.0.2.20:20020 around PAYLOAD. */
Bytes ipv4_udp()
{
	// With the 5-byte payload this is 20 + 8 + 5 = 33, and the UDP length below is 13. Both length
	// fields have a fixed zero high byte, so the payload must stay short enough for the total to
	// fit in one byte. Both checksums stay zero.
	size_t ip_len = 20 + 8 + PAYLOAD.size();
	Bytes b = {0x45, 0, 0, static_cast<uint8_t>(ip_len), 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 10, 192, 0, 2, 20,
		   0x0F, 0xA0, 0x4E, 0x34, 0, static_cast<uint8_t>(8 + PAYLOAD.size()), 0, 0};
	b.insert(b.end(), PAYLOAD.begin(), PAYLOAD.end());
	return b;
}

/* IPv6 + UDP 2001:db8::1:4000 -> 2001:db8::2:20020 around PAYLOAD. */
Bytes ipv6_udp()
{
	// Unlike the IPv4 total, the IPv6 length field leaves out the 40-byte fixed header: 8 + 5 =
	// 13.
	Bytes b = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(8 + PAYLOAD.size()), 17, 64};
	Bytes src(16, 0), dst(16, 0);
	src[0] = dst[0] = 0x20;
	src[1] = dst[1] = 0x01;
	src[2] = dst[2] = 0x0d;
	src[3] = dst[3] = 0xb8;
	src[15] = 1;
	dst[15] = 2;
	b.insert(b.end(), src.begin(), src.end());
	b.insert(b.end(), dst.begin(), dst.end());
	Bytes udp = {0x0F, 0xA0, 0x4E, 0x34, 0, static_cast<uint8_t>(8 + PAYLOAD.size()), 0, 0};
	b.insert(b.end(), udp.begin(), udp.end());
	b.insert(b.end(), PAYLOAD.begin(), PAYLOAD.end());
	return b;
}

// `head` is taken by value, so calls can nest and the shared prefixes stay unchanged from case to
// case.
Bytes join(Bytes head, const Bytes &tail)
{
	head.insert(head.end(), tail.begin(), tail.end());
	return head;
}

/* Writes a capture of one packet with link type `dlt` and reads it back. */
int write_and_read(int dlt, const Bytes &packet, std::vector<Datagram> *out, PcapStats *st)
{
	// The process id keeps test processes that run side by side from overwriting each other's
	// capture.
	std::string path = ::testing::TempDir() + "elta-sim-link-" + std::to_string(getpid()) + ".pcap";
	pcap_t *p = pcap_open_dead(dlt, 65535);
	if (p == nullptr) {
		return -1;
	}
	pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
	if (d == nullptr) {
		pcap_close(p);
		return -1;
	}
	pcap_pkthdr h{};
	h.ts.tv_sec = 1700000000;
	h.caplen = static_cast<bpf_u_int32>(packet.size());
	// Equal lengths mark the packet as complete, so even the 10-byte frame reads as a short
	// packet, not as one cut by the snapshot length.
	h.len = h.caplen;
	pcap_dump(reinterpret_cast<u_char *>(d), &h, packet.data());
	// Closing flushes the buffered packet to the file, so it must come before the read.
	pcap_dump_close(d);
	pcap_close(p);
	std::string error;
	int rc = eltasim::read_pcap_datagrams(path, "", out, &error, st);
	unlink(path.c_str());
	return rc;
}

struct LinkCase {
	const char *what;
	int dlt;
	Bytes packet;
	const char *src; /* nullptr: the packet is counted as not UDP */
};

TEST(EltaSimPcap, ReadsTheUdpDatagramUnderEveryLinkLayer)
{
	// Destination and source address only; each case appends its own EtherType.
	const Bytes mac(12, 0xAA);
	const Bytes sll_head = {0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
	// The v2 header starts with the protocol (0x0800) and is complete at 20 bytes, while the v1
	// head above is 14 bytes and still needs its protocol at the end.
	const Bytes sll2_head = {0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0};
	// The ARP, unknown-family and unknown-link cases carry a valid IPv4 datagram, so only the link
	// layer can be the reason to drop them. In the VLAN case, tags 0x88A8 (id 5) and 0x8100 (id 7)
	// precede the real EtherType.
	const LinkCase cases[] = {
		{"Ethernet", DLT_EN10MB, join(join(mac, {0x08, 0x00}), ipv4_udp()), "192.0.2.10"},
		{"Ethernet IPv6", DLT_EN10MB, join(join(mac, {0x86, 0xDD}), ipv6_udp()), "2001:db8::1"},
		{"Ethernet, two VLAN tags", DLT_EN10MB,
		 join(join(mac, {0x88, 0xA8, 0, 5, 0x81, 0x00, 0, 7, 0x08, 0x00}), ipv4_udp()), "192.0.2.10"},
		{"Linux cooked", DLT_LINUX_SLL, join(join(sll_head, {0x08, 0x00}), ipv4_udp()), "192.0.2.10"},
		{"Linux cooked v2", DLT_LINUX_SLL2, join(sll2_head, ipv4_udp()), "192.0.2.10"},
		{"loopback, little-endian family", DLT_NULL, join({2, 0, 0, 0}, ipv4_udp()), "192.0.2.10"},
		{"loopback, big-endian IPv6 family", DLT_LOOP, join({0, 0, 0, 30}, ipv6_udp()), "2001:db8::1"},
		{"raw IP", DLT_RAW, ipv4_udp(), "192.0.2.10"},
		{"Ethernet, ARP", DLT_EN10MB, join(join(mac, {0x08, 0x06}), ipv4_udp()), nullptr},
		{"Ethernet, cut in the header", DLT_EN10MB, Bytes(10, 0xAA), nullptr},
		{"loopback, unknown family", DLT_NULL, join({99, 0, 0, 0}, ipv4_udp()), nullptr},
		{"a link layer the reader does not know", DLT_IEEE802_11, ipv4_udp(), nullptr},
	};

	for (const LinkCase &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<Datagram> got;
		PcapStats st;
		ASSERT_EQ(write_and_read(c.dlt, c.packet, &got, &st), 0);
		EXPECT_EQ(st.packets, 1u);
		// A dropped packet still counts in `packets`, and the read still returns 0.
		if (c.src == nullptr) {
			EXPECT_TRUE(got.empty());
			EXPECT_EQ(st.not_udp, 1u);
			continue;
		}
		// Stops the test here, since the checks below index the first element.
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].src, c.src);
		EXPECT_EQ(got[0].src_port, 4000);
		EXPECT_EQ(got[0].dst_port, 20020);
		EXPECT_EQ(got[0].payload, PAYLOAD);
	}
}

} // namespace
