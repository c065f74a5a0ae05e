// The session descriptions: the offer shaped to our own identity, and the
// certificate fingerprint that the tablet must present.

#include "video-peer-internal.h"

#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

using namespace videopeer;

namespace {

constexpr const char *streamId = "tavren";
constexpr const char *trackId = "multiview";
constexpr const char *formatParameters =
	"profile-level-id=42e033;packetization-mode=1;level-asymmetry-allowed=1";

void replaceAttributes(GstSDPMedia *media, const std::string &key, const std::string &oldPrefix,
		       const std::string &value)
{
	for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) {
		const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
		if (key != a->key || !a->value || std::string(a->value).rfind(oldPrefix, 0) != 0)
			continue;
		GstSDPAttribute replacement;
		gst_sdp_attribute_set(&replacement, key.c_str(), value.c_str());
		gst_sdp_media_replace_attribute(media, i, &replacement);
	}
}

std::string upper(std::string text)
{
	for (char &c : text)
		c = char(g_ascii_toupper(c));
	return text;
}

// The fingerprint of a PEM certificate, as SDP writes it.
std::string certificateFingerprint(const std::string &pem, GChecksumType algorithm)
{
	const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	const auto from = pem.find(begin), to = pem.find(end);
	if (from == std::string::npos || to == std::string::npos || to < from)
		return {};
	const std::string body = pem.substr(from + begin.size(), to - from - begin.size());
	gsize size = 0;
	guchar *der = g_base64_decode(body.c_str(), &size);
	gchar *hex = g_compute_checksum_for_data(algorithm, der, size);
	g_free(der);
	std::string digest;
	for (const gchar *c = hex; c && *c; c += 2) {
		if (!digest.empty())
			digest += ':';
		digest.append(c, 2);
	}
	g_free(hex);
	return upper(digest);
}

// The longest digest a known hash gives: SHA-512's 64 bytes as hex pairs.
constexpr std::size_t maxDigestLength = 64 * 3 - 1;
// Enough of a refused attribute to recognise it by; the answer may be tens of
// kilobytes, all of it on one line.
constexpr std::size_t quotedLength = 80;

// Upper-case hex pairs joined by colons, at least two of them; checked in one
// pass, since the digest is the tablet's and may be as long as the answer.
bool wellFormedDigest(const std::string &digest)
{
	if (digest.size() < 5 || digest.size() > maxDigestLength || digest.size() % 3 != 2)
		return false;
	for (std::size_t i = 0; i < digest.size(); i++) {
		const bool valid = i % 3 == 2 ? digest[i] == ':' : g_ascii_isxdigit(digest[i]) && !g_ascii_islower(digest[i]);
		if (!valid)
			return false;
	}
	return true;
}

// The start of an attribute for an error message, cut on a UTF-8 character
// boundary.
std::string quoted(const std::string &text)
{
	if (text.size() <= quotedLength)
		return text;
	std::size_t end = quotedLength;
	while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
		end--;
	return text.substr(0, end) + "...";
}

} // namespace

namespace videopeer {

// webrtcbin announces transport-wide congestion control, which it cannot
// honour without the header extension; the tablet is to see our own identity
// and estimate bandwidth by REMB instead. The media's name is webrtcbin's own
// (see attachTrack): renamed here, webrtcbin 1.26 no longer finds the media
// when the answer comes.
void shapeOffer(GstSDPMessage *sdp)
{
	if (gst_sdp_message_medias_len(sdp) != 1)
		throw std::runtime_error("The offer does not hold exactly one video description");
	auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, 0));
	const std::string pt = std::to_string(payloadType) + " ";
	replaceAttributes(media, "fmtp", pt, pt + formatParameters);
	replaceAttributes(media, "rtcp-fb", pt + "transport-cc", pt + "goog-remb");

	// Every SSRC line (the media's own and its retransmission stream's)
	// carries the same identity.
	const std::string msid = std::string(streamId) + " " + trackId;
	for (guint i = 0; i < gst_sdp_media_attributes_len(media);) {
		const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
		const std::string key = a->key;
		const std::string value = a->value ? a->value : "";
		if (key == "msid") {
			gst_sdp_media_remove_attribute(media, i);
			continue;
		}
		if (key == "ssrc") {
			const auto space = value.find(' ');
			const std::string id = value.substr(0, space);
			const std::string rest = space == std::string::npos ? "" : value.substr(space + 1);
			std::string replaced;
			if (rest.rfind("cname:", 0) == 0)
				replaced = id + " cname:" + cname;
			else if (rest.rfind("msid:", 0) == 0)
				replaced = id + " msid:" + msid;
			else {
				gst_sdp_media_remove_attribute(media, i);
				continue;
			}
			GstSDPAttribute attribute;
			gst_sdp_attribute_set(&attribute, "ssrc", replaced.c_str());
			gst_sdp_media_replace_attribute(media, i, &attribute);
		}
		i++;
	}
	gst_sdp_media_add_attribute(media, "msid", msid.c_str());
}

// The answer's certificate fingerprint (media level before session level).
Fingerprint answerFingerprint(const GstSDPMessage *sdp)
{
	const char *value = nullptr;
	if (gst_sdp_message_medias_len(sdp) > 0)
		value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, 0), "fingerprint");
	if (!value)
		value = gst_sdp_message_get_attribute_val(sdp, "fingerprint");
	if (!value)
		throw std::runtime_error("The answer has no certificate fingerprint");
	const std::string text = value;
	const auto space = text.find(' ');
	const std::string name = upper(text.substr(0, space));
	static const std::pair<const char *, GChecksumType> algorithms[] = {
		{"SHA-1", G_CHECKSUM_SHA1}, {"SHA-256", G_CHECKSUM_SHA256},
		{"SHA-384", G_CHECKSUM_SHA384}, {"SHA-512", G_CHECKSUM_SHA512}};
	const std::string digest = space == std::string::npos ? std::string() : upper(text.substr(space + 1));
	// An empty digest would match a missing certificate.
	if (!wellFormedDigest(digest))
		throw std::runtime_error("The answer's certificate fingerprint is malformed: " + quoted(text));
	for (const auto &a : algorithms)
		if (name == a.first)
			return {a.second, digest};
	throw std::runtime_error("The answer's certificate fingerprint uses an unknown hash: " + quoted(text));
}

} // namespace videopeer

// webrtcbin completes the DTLS handshake with any certificate; the
// answer's fingerprint is what tells the tablet from anyone else.
bool VideoPeer::Core::remoteIsAnswerer(GstElement *webrtc)
{
	GstWebRTCRTPTransceiver *transceiver = nullptr;
	g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
	GstWebRTCRTPSender *sender = nullptr;
	GstWebRTCDTLSTransport *transport = nullptr;
	gchar *pem = nullptr;
	if (transceiver)
		g_object_get(transceiver, "sender", &sender, nullptr);
	if (sender)
		g_object_get(sender, "transport", &transport, nullptr);
	if (transport)
		g_object_get(transport, "remote-certificate", &pem, nullptr);
	const std::string certificate = pem ? pem : "";
	g_free(pem);
	for (gpointer object : {gpointer(transport), gpointer(sender), gpointer(transceiver)})
		if (object)
			gst_object_unref(object);
	std::lock_guard<std::mutex> lock(sdpMutex);
	return !expected.digest.empty() && certificateFingerprint(certificate, expected.algorithm) == expected.digest;
}
