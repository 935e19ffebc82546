/*
 * Checks an integer property on its own, without a controller: signal order, the effect of range
 * changes on the value, display strings and constructor defaults. SignalRecorder collects signal
 * names and takeAll hands them over and clears them, so a comparison covers only the steps since
 * the previous one.
 */
#include "QIntProperty.h"
#include "support/SignalRecorder.h"

#include <QUndoStack>
#include <gtest/gtest.h>

namespace {

// The property has no parent, so the caller must take ownership. Without a stack, changes apply
// directly.
QIntProperty* make(int value, int minimum, int maximum, QUndoStack* stack = nullptr)
{
    return new QIntProperty("Level", value, minimum, maximum, nullptr, stack, nullptr);
}

TEST(QIntPropertyTest, ValueChangeSignalsInOrder)
{
    std::unique_ptr<QIntProperty> p(make(0, 0, 10));
    SignalRecorder r(p.get());
    p->setValue(5);
    EXPECT_EQ(r.takeAll(), (QStringList{"valueChanged", "changed", "stringChanged"}));
    p->setValue(5);
    EXPECT_TRUE(r.takeAll().isEmpty());
    // The range is not enforced by setValue.
    p->setValue(20);
    EXPECT_EQ(p->value(), 20);
    p->setValue(-7);
    EXPECT_EQ(p->string(), "-7");
}

TEST(QIntPropertyTest, ShrinkingTheRangeMovesTheValueBeforeTheBound)
{
    // The signals must be the same with and without a stack; only the number of commands differs.
    for (bool withStack : {false, true}) {
        QUndoStack stack;
        std::unique_ptr<QIntProperty> p(make(3, 0, 10, withStack ? &stack : nullptr));
        SignalRecorder r(p.get());
        int maximumSeen = 0;
        QObject::connect(p.get(), &QIntProperty::valueChanged, [&] { maximumSeen = p->maximum(); });

        // The value 3 lies above the new maximum 2, so it is moved to 2 first, while maximum()
        // still answers 10.
        p->setMaximum(2);
        EXPECT_EQ(r.takeAll(), (QStringList{"valueChanged", "changed", "stringChanged", "maximumChanged"}));
        EXPECT_EQ(maximumSeen, 10) << "the old maximum is still in place while the value is handled";
        EXPECT_EQ(p->value(), 2);
        // The forced move of the value is one undo step.
        EXPECT_EQ(stack.count(), withStack ? 1 : 0);

        // Equal to the current maximum, so it must emit nothing; the list below holds the signal
        // of the next call only.
        p->setMaximum(2);
        p->setMaximum(8); // above the value: only the bound moves
        EXPECT_EQ(r.takeAll(), (QStringList{"maximumChanged"}));

        // Now the value 2 lies below the new minimum and is raised to 5. Lowering the minimum to 1
        // afterwards leaves it there.
        p->setMinimum(5);
        EXPECT_EQ(r.takeAll(), (QStringList{"valueChanged", "changed", "stringChanged", "minimumChanged"}));
        EXPECT_EQ(p->value(), 5);
        p->setMinimum(1);
        EXPECT_EQ(r.takeAll(), (QStringList{"minimumChanged"}));
    }
}

TEST(QIntPropertyTest, DisplayStringsChangeTheTextButNotTheValue)
{
    std::unique_ptr<QIntProperty> p(make(1, 0, 1));
    SignalRecorder r(p.get());
    EXPECT_EQ(p->string(), "1");
    p->setDisplayStrings({"Off", "On"});
    EXPECT_EQ(r.takeAll(), (QStringList{"displayStringsChanged", "stringChanged"}));
    EXPECT_EQ(p->string(), "On");
    p->setDisplayStrings({"Off", "On"});
    EXPECT_TRUE(r.takeAll().isEmpty());
    // A value outside the display strings shows nothing.
    p->setValue(2);
    EXPECT_EQ(p->string(), "");
    p->setValue(-1);
    EXPECT_EQ(p->string(), "");
}

TEST(QIntPropertyTest, DefaultValueAndConstructors)
{
    QIntProperty qml;
    EXPECT_EQ(qml.value(), 0);
    EXPECT_EQ(qml.minimum(), std::numeric_limits<int>::min());
    EXPECT_EQ(qml.maximum(), std::numeric_limits<int>::max());
    EXPECT_TRUE(qml.objectName().isEmpty());

    QIntProperty full("Mode", 2, 0, 3, "Mode name", {"a", "b", "c", "d"}, nullptr, nullptr, nullptr);
    EXPECT_EQ(full.defaultValue(), 2);
    EXPECT_EQ(full.displayName(), "Mode name");
    EXPECT_EQ(full.string(), "c");

    SignalRecorder r(&full);
    // The constructor took the initial value 2 as default, so this call changes nothing and only
    // the next one signals.
    full.setDefaultValue(2);
    full.setDefaultValue(1);
    EXPECT_EQ(r.takeAll(), (QStringList{"defaultValueChanged"}));
}

} // namespace
