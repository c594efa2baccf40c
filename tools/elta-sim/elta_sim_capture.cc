/*
 * The capture: a pcap file of every message sent and received, opened
 * when the simulator starts, written out after every pass of the loop and
 * closed (with the connection's end) when it stops.  A failed write ends
 * the capture, said once; the simulator goes on.
 */
#include "elta_sim_internal.h"

namespace eltasim {

/* Opens the capture file of the options, if any.  0, or -1 (logged). */
int Simulator::Impl::open_capture()
{
	std::string error;

	if (opt.capture_path.empty()) {
		return 0;
	}
	if (capture.writer.open(opt.capture_path, &error) != 0) {
		log("error: capture: %s", error.c_str());
		return -1;
	}
	capture.packets = 0;
	log("capturing every message to %s", opt.capture_path.c_str());
	return 0;
}

/* Writes out what was captured; a failed write ends the capture, said once. */
void Simulator::Impl::flush_capture()
{
	std::string error;

	if (!capture.writer.is_open()) {
		return;
	}
	capture.packets = capture.writer.packets();
	if (capture.writer.flush(&error) != 0) {
		log("error: capture: %s; no more messages are captured", error.c_str());
		capture.writer.close(&error);
	}
}

void Simulator::Impl::close_capture()
{
	std::string error;

	if (!capture.writer.is_open()) {
		return;
	}
	if (conn.fd >= 0) {
		capture.writer.tcp_close(true);
	}
	capture.packets = capture.writer.packets();
	if (capture.writer.close(&error) != 0) {
		log("error: capture: %s", error.c_str());
	}
}

/* Packets written so far, or by the last capture once it is closed. */
uint64_t Simulator::Impl::captured_packets() const
{
	return capture.writer.is_open() ? capture.writer.packets() : capture.packets;
}

} // namespace eltasim
