/*
 * Checks the naming and layout rules for routed cameras, all plain functions whose result depends
 * only on their arguments. Each test therefore stands alone and needs no running OBS.
 */
#include "routing-rules.h"

#include <gtest/gtest.h>

using namespace routing;

TEST(RoutingRules, NdiInputKindsAreTheOnesNamingNdi)
{
	// Upper and lower case both count, and the letters may stand anywhere in the kind.
	EXPECT_TRUE(isNdiInputKind("ndi_source"));
	EXPECT_TRUE(isNdiInputKind("DistroAV_NDI_Source"));
	EXPECT_FALSE(isNdiInputKind("v4l2_input"));
	EXPECT_FALSE(isNdiInputKind(""));
}

TEST(RoutingRules, MonitorNdiNameTakesTwelveCharactersOfTheId)
{
	// The hyphen counts as a character: the first twelve are "1a2b3c4d-5e6". Shorter ids are used
	// whole.
	EXPECT_EQ(monitorNdiName("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), "Multiview-1a2b3c4d-5e6");
	EXPECT_EQ(monitorNdiName("Cam 1"), "Multiview-Cam 1");
	EXPECT_EQ(monitorNdiName("123456789012"), "Multiview-123456789012");
	EXPECT_EQ(monitorNdiName(""), "Multiview-");
}

TEST(RoutingRules, CameraSceneNameCountsPastTakenNames)
{
	const QString base = QStringLiteral("Multiview \u00B7 Cam");
	EXPECT_EQ(cameraSceneName("Cam", QJsonArray{"Main"}), base);
	EXPECT_EQ(cameraSceneName("Cam", QJsonArray{base}), base + " 2");
	// The order of the taken names is irrelevant: the base and 2 are both in use, so 3 is the
	// first free number.
	EXPECT_EQ(cameraSceneName("Cam", QJsonArray{base + " 2", base}), base + " 3");
	// A gap is filled only from the base name upwards.
	EXPECT_EQ(cameraSceneName("Cam", QJsonArray{base, base + " 3"}), base + " 2");
	EXPECT_EQ(cameraSceneName("Cam", QJsonArray{base + " 2"}), base);
}

TEST(RoutingRules, CameraSceneTransformFitsTheCanvas)
{
	// The bounds come from the base size; the output width differs here to show that it is not
	// used.
	const QJsonObject video{{"baseWidth", 1920}, {"baseHeight", 1080}, {"outputWidth", 1280}};
	EXPECT_EQ(cameraSceneTransform(video), (QJsonObject{{"positionX", 0},
							    {"positionY", 0},
							    {"alignment", 5},
							    {"boundsType", "OBS_BOUNDS_SCALE_INNER"},
							    {"boundsWidth", 1920},
							    {"boundsHeight", 1080}}));
}
