// Sending: access units packetized as RTP without their filler data, the
// retransmission history, and the bookkeeping of unreported packets.

#include "video-peer-internal.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace videopeer;

namespace {

constexpr std::size_t maxPayloadSize = 1220;
constexpr guint retransmissionHistory = 512;

// The NAL units of an Annex-B access unit, without start codes and without
// the zero bytes that may precede a four-byte start code.
std::vector<std::pair<const std::uint8_t *, std::size_t>> nalUnits(const std::vector<std::uint8_t> &data)
{
	std::vector<std::pair<const std::uint8_t *, std::size_t>> units;
	const std::size_t n = data.size();
	std::size_t begin = std::string::npos;
	auto finish = [&](std::size_t end) {
		while (end > begin && data[end - 1] == 0)
			end--;
		if (end > begin)
			units.emplace_back(data.data() + begin, end - begin);
	};
	for (std::size_t i = 0; i + 2 < n; i++) {
		if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
			continue;
		if (begin == std::string::npos) {
			for (std::size_t j = 0; j < i; j++)
				if (data[j] != 0)
					throw std::runtime_error("The access unit does not begin with a start code");
		} else {
			finish(i);
		}
		begin = i + 3;
		i += 2;
	}
	if (begin == std::string::npos)
		throw std::runtime_error("The access unit holds no NAL unit");
	finish(n);
	if (units.empty())
		throw std::runtime_error("The access unit holds no NAL unit");
	return units;
}

// Filler data (NAL unit type 12) only pads a constant-bitrate stream up to its
// rate; it carries no picture, and sent as it is it would keep every tablet
// at the full rate however little the picture changes.
constexpr std::uint8_t fillerData = 12;

void dropFiller(std::vector<std::pair<const std::uint8_t *, std::size_t>> &units)
{
	units.erase(std::remove_if(units.begin(), units.end(),
				   [](const auto &unit) { return (unit.first[0] & 0x1f) == fillerData; }),
		    units.end());
}

GstBuffer *rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::size_t payloadSize,
		     std::uint8_t **payload)
{
	GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 12 + payloadSize, nullptr);
	GstMapInfo map;
	gst_buffer_map(buffer, &map, GST_MAP_WRITE);
	std::uint8_t *p = map.data;
	p[0] = 0x80;
	p[1] = std::uint8_t((marker ? 0x80 : 0) | payloadType);
	p[2] = std::uint8_t(sequence >> 8);
	p[3] = std::uint8_t(sequence);
	for (int i = 0; i < 4; i++) {
		p[4 + i] = std::uint8_t(timestamp >> (24 - 8 * i));
		p[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
	}
	*payload = p + 12;
	gst_buffer_unmap(buffer, &map);
	return buffer;
}

} // namespace

namespace videopeer {

void SentPackets::sent(std::uint16_t sequence, std::size_t bytes)
{
	std::lock_guard<std::mutex> lock(mutex);
	// Sequence numbers compare by their 16-bit distance; half their range
	// is where that comparison ends. The oldest packets are forgotten
	// then, long after the amount has passed any useful limit.
	if (packets.size() == window)
		forgetOldest();
	packets.push_back({sequence, bytes, Clock::now()});
}

// Any report from the receiver: it is alive, so what it has not reported
// long after it was sent was lost on the way.
void SentPackets::heard()
{
	std::lock_guard<std::mutex> lock(mutex);
	forgetSentBefore(Clock::now() - lossAge);
}

// A report about our stream: the highest sequence number that arrived.
// Reports without one (a receiver that got nothing new) say nothing
// about the packets in between.
void SentPackets::reported(std::uint16_t highest)
{
	std::lock_guard<std::mutex> lock(mutex);
	const Clock::time_point now = Clock::now();
	lastReport = now;
	if (!progressed || std::int16_t(highest - lastHighest) > 0) {
		progressed = true;
		lastHighest = highest;
		lastProgress = now;
	} else if (now - lastProgress >= stall) {
		// Reports go on but nothing newer arrives: even a slow link
		// would have delivered something of what was sent before. A lost
		// tail would otherwise count until it ages out, since a sender
		// holding back sends nothing that a report could cover.
		forgetSentBefore(now - stall);
	}
	while (!packets.empty() && std::int16_t(highest - packets.front().sequence) >= 0)
		forgetOldest();
}

std::size_t SentPackets::bytes()
{
	std::lock_guard<std::mutex> lock(mutex);
	const Clock::time_point cutoff = std::max(lastReport, Clock::now() - overdue);
	for (; counted < packets.size() && packets[counted].at <= cutoff; counted++)
		countedBytes += packets[counted].bytes;
	return countedBytes;
}

void SentPackets::forgetSentBefore(Clock::time_point time)
{
	while (!packets.empty() && packets.front().at < time)
		forgetOldest();
}

void SentPackets::forgetOldest()
{
	if (counted > 0) {
		counted--;
		countedBytes -= packets.front().bytes;
	}
	packets.pop_front();
}

} // namespace videopeer

void VideoPeer::Core::onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer)
{
	GstElementFactory *factory = gst_element_get_factory(element);
	if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") == 0)
		g_object_set(element, "max-size-packets", retransmissionHistory, nullptr);
}

void VideoPeer::sendAccessUnit(const std::vector<std::uint8_t> &accessUnit, std::uint32_t rtpTimestamp)
{
	auto units = nalUnits(accessUnit);
	dropFiller(units);
	if (units.empty())
		return;
	std::lock_guard<std::mutex> lock(core->sendMutex);
	if (!isOpen() || !core->source)
		throw std::runtime_error("The video connection is not open");

	GstClockTime now = GST_CLOCK_TIME_NONE;
	if (GstClock *clock = gst_element_get_clock(core->pipeline)) {
		now = gst_clock_get_time(clock) - gst_element_get_base_time(core->pipeline);
		gst_object_unref(clock);
	}
	GstBufferList *packets = gst_buffer_list_new();
	auto add = [&](bool last, std::size_t size) {
		std::uint8_t *payload = nullptr;
		core->unreported.sent(core->sequence, 12 + size);
		GstBuffer *packet = rtpPacket(core->sequence++, rtpTimestamp, last, size, &payload);
		GST_BUFFER_PTS(packet) = now;
		gst_buffer_list_add(packets, packet);
		return payload;
	};
	for (std::size_t u = 0; u < units.size(); u++) {
		const std::uint8_t *nal = units[u].first;
		const std::size_t size = units[u].second;
		const bool lastUnit = u + 1 == units.size();
		if (size <= maxPayloadSize) {
			std::memcpy(add(lastUnit, size), nal, size);
			continue;
		}
		// FU-A: the NAL header is carried in the two fragment headers.
		constexpr std::size_t chunk = maxPayloadSize - 2;
		for (std::size_t offset = 1; offset < size; offset += chunk) {
			const std::size_t length = std::min(chunk, size - offset);
			const bool end = offset + length == size;
			std::uint8_t *payload = add(lastUnit && end, length + 2);
			payload[0] = std::uint8_t((nal[0] & 0xe0) | 28);
			payload[1] = std::uint8_t((offset == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f));
			std::memcpy(payload + 2, nal + offset, length);
		}
	}
	if (gst_app_src_push_buffer_list(GST_APP_SRC(core->source), packets) != GST_FLOW_OK)
		throw std::runtime_error("The video connection refused the access unit");
}

std::size_t VideoPeer::bufferedAmount() const
{
	return core->unreported.bytes();
}
