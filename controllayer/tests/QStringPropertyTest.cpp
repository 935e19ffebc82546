/*
 * Checks when a text property announces a change: equal text is silent unless the property was
 * built to notify even then. The flags around the text have signals of their own, sent when a flag
 * really changes.
 */
#include "QStringProperty.h"
#include "support/SignalRecorder.h"

#include <QSignalSpy>
#include <QUndoStack>
#include <gtest/gtest.h>

namespace {

TEST(QStringPropertyTest, EqualTextIsNoChangeUnlessAskedFor)
{
    QStringProperty plain("Name", "abc", true, 10, nullptr, nullptr, nullptr);
    SignalRecorder r(&plain);
    plain.setString("abc");
    EXPECT_TRUE(r.takeAll().isEmpty());
    plain.setString("abcd");
    EXPECT_EQ(r.takeAll(), (QStringList{"stringChanged", "changed"}));
    // The length is the editor's business.
    plain.setString(QString(20, 'x'));
    EXPECT_EQ(plain.string().size(), 20);

    QUndoStack stack;
    // The additional true turns on notifyWhenEqual, so writing the text already held counts as a
    // full change.
    QStringProperty eager("Name", "abc", true, 10, true, nullptr, nullptr, nullptr);
    QStringProperty eagerUndoable("Name", "abc", true, 10, true, nullptr, &stack, nullptr);
    SignalRecorder e(&eager);
    eager.setString("abc");
    eager.setString("abc");
    EXPECT_EQ(e.takeAll(), (QStringList{"stringChanged", "changed", "stringChanged", "changed"}));
    // With an undo stack, such an equal write also costs a command.
    eagerUndoable.setString("abc");
    EXPECT_EQ(stack.count(), 1);
}

TEST(QStringPropertyTest, FlagsAnnounceOnlyRealChanges)
{
    QStringProperty p;
    EXPECT_FALSE(p.editable());
    EXPECT_EQ(p.maximumLength(), 0);
    EXPECT_FALSE(p.notifyWhenEqual());
    SignalRecorder r(&p);
    p.setMaximumLength(0);
    // The first call differs from the initial 0 and is announced; the second repeats it.
    p.setMaximumLength(QStringProperty::DefaultMaximumLength);
    p.setMaximumLength(QStringProperty::DefaultMaximumLength);
    p.setEditable(false);
    p.setEditable(true);
    EXPECT_EQ(r.takeAll(), (QStringList{"maximumLengthChanged", "editableChanged"}));
    QSignalSpy enabled(&p, &QObjProperty::enabledChanged);
    // changed stands for the value, so switching enabled must leave it at zero; listeners would
    // otherwise take the flag for an edit.
    QSignalSpy changed(&p, &QObjProperty::changed);
    p.setEnabled(true);
    EXPECT_EQ(enabled.count(), 0);
    p.setEnabled(false);
    p.setEnabled(false);
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(p.enabled());
}

} // namespace
