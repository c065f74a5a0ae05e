#pragma once

#include <QJsonArray>
#include <QLibrary>
#include <QString>

#include <cstdint>

// Lists the NDI sources on the local network through the NDI runtime
// library. The plug-in never links the runtime: it looks for the library
// file at run time, where the NDI plug-ins and installers put it, and keeps
// trying until one loads.
class NdiDiscovery {
public:
	NdiDiscovery() = default;
	~NdiDiscovery();

	// True when a finder exists, after trying to create one when there is none.
	bool load();
	// The current sources, each {"name", "url"}; [] without a runtime.
	QJsonArray sources();
	// The sentence shown to the user; never tries to load.
	QString status() const;

private:
	struct Source;
	using Finder = void *;
	using GetSources = const Source *(*)(Finder finder, uint32_t *count);
	using DestroyFinder = void (*)(Finder finder);

	QLibrary library;
	Finder finder = nullptr;
	GetSources getSources = nullptr;
	DestroyFinder destroyFinder = nullptr;
};
