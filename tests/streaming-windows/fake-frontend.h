#pragma once

// The OBS frontend calls the streaming set-up makes, answered from a small
// model: profiles with a streaming service each, output states and a main
// window. The test executable's definitions take the place of the frontend
// library's, which answer nothing without OBS's main program.

#include <obs.hpp>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>

struct FakeFrontend {
	static FakeFrontend &instance();
	// One profile "Main" with a custom server, nothing running.
	void reset();
	// Makes `type` with these settings the current profile's service.
	void setService(const char *type, const char *json);
	obs_data_t *serviceSettings() const;

	QPointer<QWidget> mainWindow;
	QStringList profiles;
	QString current;
	std::map<QString, OBSService> services;
	bool streaming = false;
	bool recording = false;
	// When true, OBS fails to copy a profile.
	bool refuseDuplicate = false;
	int serviceSaves = 0;
};
