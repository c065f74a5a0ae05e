#include <gtest/gtest.h>

#include <QApplication>

// Widget tests need a QApplication; everything else runs under it too.
// Without a display the offscreen platform is used.
int main(int argc, char **argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication app(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
