// Feeds arbitrary bytes, as one connection's buffer, to the HTTP request reader.
#include "tablet-transport-wire.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const QByteArray buffer(reinterpret_cast<const char *>(data), int(size));
	const HttpRequest request = readRequest(buffer);
	// The same bytes in two pieces, split where the first byte says: the
	// service reads the whole buffer again only when the second piece may
	// decide it, and must not miss a decision by that.
	const qsizetype split = size ? qsizetype(data[0]) * qsizetype(size) / 256 : 0;
	const HttpRequest first = readRequest(buffer.left(split));
	if (first.state == HttpRequest::State::Waiting && !requestMayBeDecided(buffer, split, first.awaited) &&
	    request.state != HttpRequest::State::Waiting)
		abort();
	switch (request.state) {
	case HttpRequest::State::Waiting:
		break;
	case HttpRequest::State::Refused:
		if (request.status != 400 && request.status != 403 && request.status != 413)
			abort();
		break;
	case HttpRequest::State::Complete:
		// A complete request never outgrows the limits nor the bytes it came in.
		if (buffer.size() > 65536 || request.body.size() > 48000 || request.body.size() > buffer.size())
			abort();
		break;
	}
	return 0;
}
