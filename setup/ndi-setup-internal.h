#pragma once

// Helpers that the setup app's sources share; not for its users.

#include "ndi-setup.h"

#include <QString>
#include <QStringList>

#include <exception>

// Fails with a system error: a plain std::runtime_error with text.
[[noreturn]] void systemFailure(const QString &text);
// The text the user sees for error: a SetupError's message or the system's text.
QString describe(const std::exception &error);

struct ToolRun {
	bool succeeded;
	QString output;
};

// Runs one of the platform's tools with its standard output and standard error
// in one stream, the way its messages are meant to be read together.
ToolRun runTool(const QString &program, const QStringList &arguments);

// Asks the application to quit the way the platform's quit command does, so the
// quit guard can refuse.
void requestTermination();
