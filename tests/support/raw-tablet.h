#pragma once

// A tablet on a plain socket. Qt's sockets report a reset and an orderly end
// of stream alike (both as RemoteHostClosedError); a tablet's HTTP stack does
// not, and a reset may erase a reply it has not read yet.

#include <QByteArray>
#include <QtGlobal>

struct RawTalk {
	QByteArray request;
	// After the request: filler bytes to send, or -1 to go on sending until
	// the service cuts the connection off.
	qint64 filler = 0;
	// Bytes a second of filler; 0 sends as fast as the connection takes them.
	qint64 fillerRate = 0;
	int timeoutMs = 10000;
	// The filler starts that long after the request has gone.
	int fillerAfterMs = 0;
	// An HTTP client reads the reply once it has sent its request; one that
	// never stops sending must read meanwhile.
	bool readWhileSending = false;
};

struct RawOutcome {
	bool connected = false;
	QByteArray received;
	qint64 sent = 0;     // bytes the connection took, request and filler
	bool ended = false;  // the service closed its side in order (a read gave 0)
	int readError = 0;   // errno of the read that failed (ECONNRESET for a reset)
	int sendError = 0;   // errno of the send that failed, when one did
	qint64 sendErrorMs = -1; // when it failed, counted from the start
};

// Connects to 127.0.0.1:port, sends the request and its filler as the
// connection takes them and reads what arrives, until the reading has ended
// and the sending is done or failed, or the time is up. Qt's event loop
// is served meanwhile, so a service in this thread answers.
RawOutcome rawTalk(quint16 port, const RawTalk &talk);
