// The Bridge's pure rules, without OBS.

#include "control-bridge-internal.h"

#include <gtest/gtest.h>

using namespace bridge;

TEST(BridgeRules, SoleSceneIsTheOneSceneShowingOnlyTheSource)
{
	const QHash<QString, QSet<QString>> members{
		{"Cam only", {"Cam"}}, {"Wide", {"Cam", "Deck"}}, {"Deck only", {"Deck"}},
		{"Deck again", {"Deck"}}, {"Empty", {}},
	};
	const QStringList scenes{"Cam only", "Wide", "Deck only", "Deck again", "Empty"};
	struct Case {
		const char *source;
		const char *expected;
	} cases[] = {
		{"Cam", "Cam only"}, // also in a wider scene: the sole one still counts
		{"Deck", ""},        // two scenes show it alone: no choice
		{"Mic", ""},         // in no scene
	};
	for (const Case &c : cases)
		EXPECT_EQ(soleScene(c.source, scenes, members), QString(c.expected)) << c.source;
	// Only listed scenes count: a member map entry of a vanished scene is ignored.
	EXPECT_EQ(soleScene("Deck", {"Deck only", "Wide"}, members), QString("Deck only"));
}

TEST(BridgeRules, NdiNameMatchesExactlyOrAsTheMachineQualifiedForm)
{
	struct Case {
		const char *candidate;
		const char *name;
		bool matches;
	} cases[] = {
		{"Multiview-abc", "Multiview-abc", true},
		{"STUDIO (Multiview-abc)", "Multiview-abc", true},
		{"STUDIO (Multiview-abcd)", "Multiview-abc", false},
		{"Multiview-abc (STUDIO)", "Multiview-abc", false},
		{"multiview-abc", "Multiview-abc", false},
		{"", "Multiview-abc", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(matchesNdiName(c.candidate, c.name), c.matches) << c.candidate << " / " << c.name;
}
