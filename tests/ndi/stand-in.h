#pragma once

// Copies of the stand-in NDI runtime, steered through files beside them.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

struct StandIn {
	QString path;

	// Copies a build of the stand-in to folder/name.
	static StandIn install(const QString &folder, const QString &name = QStringLiteral("libndi.so.6"),
			       const QString &build = QStringLiteral(TAVREN_NDI_STAND_IN))
	{
		StandIn standIn{folder + '/' + name};
		EXPECT_TRUE(QDir().mkpath(folder));
		EXPECT_TRUE(QFile::copy(build, standIn.path)) << standIn.path.toStdString();
		return standIn;
	}

	void write(const char *suffix, const QByteArray &content) const
	{
		QFile file(path + suffix);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
		file.write(content);
	}

	// One source per line: NDI name, TAB, URL address.
	void setSources(const QByteArray &lines) const { write(".sources", lines); }
	// "initialize" or "create"; empty: nothing fails.
	void failOn(const QByteArray &call) const { write(".fail", call); }

	QStringList calls() const
	{
		QFile file(path + ".calls");
		if (!file.open(QIODevice::ReadOnly))
			return {};
		return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
	}
};
