#include "raw-tablet.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 pieceBytes = 65536;

int connectTo(quint16 port)
{
	const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
	if (descriptor < 0)
		return -1;
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The kernel completes the handshake from the listening socket's
	// backlog, so this returns while the service's thread is still ours.
	if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		::close(descriptor);
		return -1;
	}
	::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
	return descriptor;
}

// How many bytes the sending may have taken by now: the request at once, the
// filler at its rate from its start, up to its size. fillerMs: how long the
// filler has been due, negative before.
qint64 budget(const RawTalk &talk, qint64 fillerMs)
{
	const qint64 request = talk.request.size();
	if (fillerMs < 0)
		return request;
	qint64 bytes = talk.fillerRate > 0 ? request + talk.fillerRate * fillerMs / 1000
					   : std::numeric_limits<qint64>::max();
	if (talk.filler >= 0)
		bytes = std::min(bytes, request + talk.filler);
	return bytes;
}

class Talk {
public:
	Talk(int descriptor, const RawTalk &talk, RawOutcome &outcome)
		: descriptor(descriptor), talk(talk), outcome(outcome), filler(pieceBytes, 'x')
	{
		clock.start();
	}

	void run()
	{
		while ((sending || reading) && clock.elapsed() < talk.timeoutMs) {
			// All that the connection takes goes before the service may
			// read: an over-long request then arrives at once.
			const bool blocked = sending && !send();
			const bool readNow = reading && (talk.readWhileSending || !sending);
			if (readNow)
				receive();
			QCoreApplication::processEvents();
			pollfd ready{descriptor, short((readNow ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0};
			::poll(&ready, 1, 1);
		}
	}

private:
	// Sends until the connection or the budget stops it; false when the
	// connection did.
	bool send()
	{
		const qint64 request = talk.request.size();
		if (requestSentMs < 0 && outcome.sent >= request)
			requestSentMs = clock.elapsed();
		const qint64 fillerMs = requestSentMs < 0 ? -1 : clock.elapsed() - requestSentMs - talk.fillerAfterMs;
		const qint64 until = budget(talk, fillerMs);
		while (outcome.sent < until) {
			const bool inRequest = outcome.sent < request;
			const char *from = inRequest ? talk.request.constData() + outcome.sent : filler.constData();
			const qint64 size = std::min(until, inRequest ? request : outcome.sent + pieceBytes) - outcome.sent;
			const ssize_t sent = ::send(descriptor, from, size_t(size), MSG_NOSIGNAL);
			if (sent < 0) {
				if (errno == EAGAIN || errno == EWOULDBLOCK)
					return false;
				outcome.sendError = errno;
				outcome.sendErrorMs = clock.elapsed();
				sending = false;
				return true;
			}
			outcome.sent += sent;
		}
		sending = talk.filler < 0 || outcome.sent < request + talk.filler;
		return true;
	}

	void receive()
	{
		char piece[pieceBytes];
		for (;;) {
			const ssize_t got = ::recv(descriptor, piece, sizeof piece, 0);
			if (got > 0) {
				outcome.received.append(piece, qsizetype(got));
				continue;
			}
			if (got == 0) {
				outcome.ended = true;
				reading = false;
			} else if (errno != EAGAIN && errno != EWOULDBLOCK) {
				outcome.readError = errno;
				reading = false;
			}
			return;
		}
	}

	const int descriptor;
	const RawTalk &talk;
	RawOutcome &outcome;
	const QByteArray filler;
	QElapsedTimer clock;
	bool sending = true;
	bool reading = true;
	qint64 requestSentMs = -1;
};

} // namespace

RawOutcome rawTalk(quint16 port, const RawTalk &talk)
{
	RawOutcome outcome;
	const int descriptor = connectTo(port);
	if (descriptor < 0)
		return outcome;
	outcome.connected = true;
	Talk(descriptor, talk, outcome).run();
	::close(descriptor);
	return outcome;
}
