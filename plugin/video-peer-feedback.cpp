// The receiver's RTCP: bandwidth estimates (REMB), keyframe requests (PLI,
// FIR) and the reports that say which packets have arrived.

#include "video-peer-internal.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstdint>
#include <cstring>
#include <limits>

using namespace videopeer;

namespace {

std::uint64_t rembBitrate(GstBuffer *fci)
{
	GstMapInfo map;
	if (!fci || !gst_buffer_map(fci, &map, GST_MAP_READ))
		return 0;
	std::uint64_t bps = 0;
	if (map.size >= 8 && std::memcmp(map.data, "REMB", 4) == 0) {
		const unsigned exponent = map.data[5] >> 2;
		const std::uint64_t mantissa =
			(std::uint64_t(map.data[5] & 3) << 16) | (std::uint64_t(map.data[6]) << 8) | map.data[7];
		// 18 bits of mantissa shifted by up to 63 would overflow.
		bps = exponent + 18 > 64 && (mantissa >> (64 - exponent)) != 0 ? std::numeric_limits<std::uint64_t>::max()
									   : mantissa << exponent;
	}
	gst_buffer_unmap(fci, &map);
	return bps;
}

// A full intra request lists the streams it asks in its entries, eight
// bytes each, beginning with the SSRC.
bool firNamesUs(GstBuffer *fci)
{
	GstMapInfo map;
	if (!fci || !gst_buffer_map(fci, &map, GST_MAP_READ))
		return false;
	bool found = false;
	for (gsize i = 0; i + 8 <= map.size && !found; i += 8)
		found = GST_READ_UINT32_BE(map.data + i) == ssrc;
	gst_buffer_unmap(fci, &map);
	return found;
}

// The highest sequence number of our stream that a sender or receiver report
// says has arrived, when it has a report block about us.
bool highestReceived(GstRTCPPacket *report, std::uint16_t &highest)
{
	bool found = false;
	for (guint i = 0; i < gst_rtcp_packet_get_rb_count(report); i++) {
		guint32 about = 0, extended = 0, jitter = 0, lsr = 0, dlsr = 0;
		guint8 fraction = 0;
		gint32 lost = 0;
		gst_rtcp_packet_get_rb(report, i, &about, &fraction, &lost, &extended, &jitter, &lsr, &dlsr);
		if (about == ssrc) {
			highest = std::uint16_t(extended);
			found = true;
		}
	}
	return found;
}

} // namespace

void VideoPeer::Core::onFeedback(GObject *, guint type, guint format, guint, guint mediaSsrc,
				   GstBuffer *fci, gpointer data)
{
	auto core = static_cast<Handle *>(data)->lock();
	if (!core || !core->established || core->impostor || type != GST_RTCP_TYPE_PSFB)
		return;
	if (format == GST_RTCP_PSFB_TYPE_AFB) {
		const std::uint64_t bps = rembBitrate(fci);
		if (bps > 0)
			core->call(&Core::bitrate, bps);
	} else if ((format == GST_RTCP_PSFB_TYPE_PLI && mediaSsrc == ssrc) ||
		   (format == GST_RTCP_PSFB_TYPE_FIR && firNamesUs(fci))) {
		core->call(&Core::keyframeRequest);
	}
}

void VideoPeer::Core::onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data)
{
	auto core = static_cast<Handle *>(data)->lock();
	GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
	if (!core || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
		return;
	GstRTCPPacket packet;
	for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
	     more = gst_rtcp_packet_move_to_next(&packet)) {
		const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
		if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR)
			continue;
		std::uint16_t highest = 0;
		if (highestReceived(&packet, highest))
			core->unreported.reported(highest);
		core->unreported.heard();
	}
	gst_rtcp_buffer_unmap(&rtcp);
}
