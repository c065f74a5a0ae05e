// Feeds arbitrary bytes, as one connection's buffer, to the HTTP request reader.
#include "tablet-transport-wire.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const QByteArray buffer(reinterpret_cast<const char *>(data), int(size));
	const HttpRequest request = readRequest(buffer);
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
