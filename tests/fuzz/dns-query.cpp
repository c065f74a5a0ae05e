// Feeds arbitrary datagrams to the multicast DNS query reader.
#include "tablet-transport-wire.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const QStringList names{QStringLiteral("_stagedeck._tcp.local"),
				       QStringLiteral("_services._dns-sd._udp.local"),
				       QStringLiteral("tavren studio-mac 0f8fad5b._stagedeck._tcp.local"),
				       QStringLiteral("tavren-0f8fad5b.local")};
	const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
	const DnsQuery multicast = readQuery(datagram, 5353, names);
	const DnsQuery legacy = readQuery(datagram, 40000, names);
	// The sender's port decides the route, never whether a question matched.
	if (multicast.matched != legacy.matched || (legacy.matched && !legacy.unicast))
		abort();
	return 0;
}
