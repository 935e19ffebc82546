/*
 * Checks a property holding a list of texts, first replaced as a whole and then entry by entry.
 * The recorder shows that equal contents stay silent.
 */
#include "QStringListProperty.h"
#include "support/SignalRecorder.h"

#include <gtest/gtest.h>

namespace {

TEST(QStringListPropertyTest, ListChangesAndCount)
{
    QStringListProperty p("Names", {"a", "b"}, nullptr, nullptr, nullptr);
    SignalRecorder r(&p);
    p.setStringList({"a", "b"});
    EXPECT_TRUE(r.takeAll().isEmpty());
    p.setStringList({"a", "b", "c"});
    // countChanged joins in only because the size went from 2 to 3; the reordering below keeps the
    // size and leaves it out.
    EXPECT_EQ(r.takeAll(), (QStringList{"stringListChanged", "changed", "countChanged"}));
    EXPECT_EQ(p.count(), 3);
    p.setStringList({"c", "b", "a"}); // same texts in another order is a change
    EXPECT_EQ(r.takeAll(), (QStringList{"stringListChanged", "changed"}));
}

TEST(QStringListPropertyTest, OneEntryAtATime)
{
    QStringListProperty p("Names", {"a", "b"}, nullptr, nullptr, nullptr);
    SignalRecorder r(&p);
    p.setString(1, "x");
    EXPECT_EQ(r.takeAll(), (QStringList{"stringListChanged", "changed"}));
    EXPECT_EQ(p.getString(1), "x");
    p.setString(1, "x");
    // With two entries, index 2 is one past the end: setString() doesn't append, it ignores the
    // call, just as for -1.
    p.setString(2, "y");
    p.setString(-1, "y");
    EXPECT_TRUE(r.takeAll().isEmpty());
    EXPECT_EQ(p.stringList(), (QStringList{"a", "x"}));
    EXPECT_EQ(p.getString(2), "");
    EXPECT_EQ(p.getString(-1), "");
}

} // namespace
