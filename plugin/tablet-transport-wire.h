#pragma once

// The byte-level readers and writers of the tablet service, kept apart from
// the sockets so that tests and fuzzers can drive them directly.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// What the bytes received so far on one connection amount to.
struct HttpRequest {
	enum class State { Waiting, Refused, Complete };
	State state = State::Waiting;
	int status = 0;    // Refused: the status to answer with
	QJsonObject error; // Refused: the body to answer with
	QByteArray method; // Complete: as sent, case-sensitive
	QByteArray path;   // Complete: as sent, query string included
	QByteArray body;   // Complete: exactly the declared body
	// Waiting, once the head is in: the buffer size that completes the request.
	qsizetype awaited = 0;
	// Complete, or refused once it was whole (403): the bytes the request
	// takes, head and body. 0 when it was refused before its end was known.
	qsizetype size = 0;
};

HttpRequest readRequest(const QByteArray &buffer);

// Whether bytes added to a buffer of `before` bytes, on which readRequest was
// Waiting with `awaited`, can change that: the limit passed, the head ended or
// the body is complete. Reading again only then keeps a tablet that sends its
// request in tiny pieces from having the whole buffer parsed for each piece.
bool requestMayBeDecided(const QByteArray &buffer, qsizetype before, qsizetype awaited);

// Whether the tablet may still be sending when a request read from `received`
// bytes is answered: more than the request has arrived, or it was refused
// before its end was known.
bool requestLeavesBytesUnread(const HttpRequest &request, qsizetype received);

// The decision for one multicast DNS datagram.
struct DnsQuery {
	bool matched = false; // one of its questions asks for one of our names
	bool unicast = false; // the answer goes straight back to the sender
	quint16 id = 0;       // the query's ID, echoed in a unicast answer
};

// names: the names this responder answers for; question names are lower-cased
// before they are compared with them.
DnsQuery readQuery(const QByteArray &datagram, quint16 senderPort, const QStringList &names);

// Everything the announcement says about the service.
struct DnsService {
	QString instanceName;
	QString hostName;
	QString helperID;
	QString machineHostName;
	quint16 port = 0;
	QStringList addresses; // IPv4, dotted decimal
};

// cacheFlush marks the records that only this computer owns; it must be off in
// answers to plain DNS resolvers (queries from a port other than 5353), which
// would read the marked records as another class.
QByteArray answerPacket(const DnsService &service, quint32 ttl, quint16 id, bool cacheFlush);
