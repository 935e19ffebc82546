/*
 * Checks a boolean property whose text is picked from a pair of display strings by its state.
 * State, strings and display name are announced separately, each only on a real change, and the
 * constructors differ in what they fill in.
 */
#include "TwoStateProperty.h"
#include "support/SignalRecorder.h"

#include <gtest/gtest.h>

namespace {

TEST(TwoStatePropertyTest, StateSignalsAndTexts)
{
    // The first string belongs to false and the second to true.
    TwoStateProperty p("Remember", "Remember me", {"No", "Yes"}, false, nullptr, nullptr, nullptr);
    SignalRecorder r(&p);
    EXPECT_EQ(p.string(), "No");
    p.setState(true);
    EXPECT_EQ(r.takeAll(), (QStringList{"stateChanged", "changed", "stringChanged"}));
    EXPECT_EQ(p.string(), "Yes");
    p.setState(true);
    EXPECT_TRUE(r.takeAll().isEmpty());

    // Display strings alone announce only themselves.
    p.setDisplayStrings({"Off", "On"});
    EXPECT_EQ(r.takeAll(), (QStringList{"displayStringsChanged"}));
    p.setDisplayStrings({"Off", "On"});
    p.setDisplayName("Remember me");
    p.setDisplayName("Keep");
    EXPECT_EQ(r.takeAll(), (QStringList{"displayNameChanged"}));
}

TEST(TwoStatePropertyTest, Constructors)
{
    // The short constructor reuses the name as display name and sets no display strings, so
    // string() stays empty in both states.
    TwoStateProperty named("Login", false, nullptr, nullptr, nullptr);
    EXPECT_EQ(named.displayName(), "Login");
    EXPECT_EQ(named.string(), "");
    named.setStatePrivate(true);
    EXPECT_EQ(named.string(), "");

    TwoStateProperty qml;
    // A default-constructed property starts out true, unlike the ones built with false above.
    EXPECT_TRUE(qml.state());
    EXPECT_TRUE(qml.enabled());
    EXPECT_TRUE(qml.displayStrings().isEmpty());
    EXPECT_EQ(qml.string(), "");
    EXPECT_EQ(qml.undoStack(), nullptr);
}

} // namespace
