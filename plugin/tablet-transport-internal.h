#pragma once

// What the HTTP side and the DNS-SD responder of the tablet service share.

#include <QHostAddress>
#include <QString>

namespace transport {

inline constexpr quint16 mdnsPort = 5353;
inline constexpr quint32 recordTtl = 120;
inline constexpr char serviceType[] = "_stagedeck._tcp.local";

inline QHostAddress mdnsGroup()
{
	return QHostAddress(QStringLiteral("224.0.0.251"));
}

} // namespace transport
