/*
 * Tests how property setters turn into commands on the layer's undo stack. A setter pushes a
 * command named by the property's path, and the push performs the change; undo and redo write the
 * old and new value. The first tests run the same steps over a table of property kinds. The next
 * use real properties to show which changes merge into one step and how the stack is bounded, and
 * the last watches the stack through UndoManager.
 */
#include "ControlLayer.h"
#include "NormalizationAlgorithm.h"
#include "QIntProperty.h"
#include "QRealProperty.h"
#include "QStringListProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "UndoManager.h"
#include "support/TestController.h"

#include <QSignalSpy>
#include <QUndoStack>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

class UndoCommandsTest : public ::testing::Test
{
protected:
    // Goes through the controller, which supplies the undo stack and the path, here "/Mixer/" plus
    // the name. The range 0..100 starts at 0, the value a full undo returns to.
    QRealProperty* makeReal(const QString& name)
    {
        return controller->createUndoableProperty<QRealProperty>(name, 0.0, 0.0, 100.0, true, QString(), "%.1f",
                                                                 NormalizationAlgorithmFactory::Linear);
    }

    NormalizationAlgorithmFactory factory;
    // Members are initialised in declaration order: the layer needs the factory, and the
    // controller and the stack pointer need the layer.
    std::unique_ptr<ControlLayer> layer = std::make_unique<ControlLayer>(&factory);
    TestController* controller = new TestController("Mixer", layer.get());
    QUndoStack* stack = layer->undoStack();
};

// One row per property kind: a change through the setter, a change behind
// the stack's back, and the value read as text.
struct Kind
{
    const char* name;
    std::function<QObjProperty*(Controller*, QUndoStack*)> make;
    std::function<void(QObjProperty*)> set;
    // Writes the starting value without a command, so the stack doesn't know the property has
    // moved.
    std::function<void(QObjProperty*)> setPrivately;
    // Text lets one test compare values of different types.
    std::function<QString(QObjProperty*)> read;
};

// The cast is unchecked and holds because each table row casts to the type its own make function
// creates.
template <typename T>
T* as(QObjProperty* p)
{
    return static_cast<T*>(p);
}

// A row has to fit together for the tests: set must differ from the starting value, and
// setPrivately must restore exactly that value. Int starts at 1, is set to 7 and is privately put
// back to 1.
const Kind kinds[] = {
    {"Int", [](Controller* c, QUndoStack* s) { return new QIntProperty("Int", 1, 0, 10, nullptr, s, c); },
     [](QObjProperty* p) { as<QIntProperty>(p)->setValue(7); },
     [](QObjProperty* p) { as<QIntProperty>(p)->setValuePrivate(1); },
     [](QObjProperty* p) { return as<QIntProperty>(p)->string(); }},
    {"String",
     [](Controller* c, QUndoStack* s) { return new QStringProperty("String", "a", true, 10, nullptr, s, c); },
     [](QObjProperty* p) { as<QStringProperty>(p)->setString("b"); },
     [](QObjProperty* p) { as<QStringProperty>(p)->setStringPrivate("a"); },
     [](QObjProperty* p) { return as<QStringProperty>(p)->string(); }},
    {"List", [](Controller* c, QUndoStack* s) { return new QStringListProperty("List", {"a"}, nullptr, s, c); },
     [](QObjProperty* p) { as<QStringListProperty>(p)->setStringList({"a", "b"}); },
     [](QObjProperty* p) { as<QStringListProperty>(p)->setStringListPrivate({"a"}); },
     [](QObjProperty* p) { return as<QStringListProperty>(p)->stringList().join(','); }},
    {"State",
     [](Controller* c, QUndoStack* s) {
         return new TwoStateProperty("State", "State", {"off", "on"}, false, nullptr, s, c);
     },
     [](QObjProperty* p) { as<TwoStateProperty>(p)->setState(true); },
     [](QObjProperty* p) { as<TwoStateProperty>(p)->setStatePrivate(false); },
     [](QObjProperty* p) { return as<TwoStateProperty>(p)->string(); }},
    {"Real",
     [](Controller* c, QUndoStack* s) {
         // Normalised 0.1 of 0..100 is the starting 10.0, so setPrivately restores the same text.
         return new QRealProperty("Real", 10.0, 0.0, 100.0, true, QString(), "%.1f",
                                  NormalizationAlgorithmFactory::Linear, nullptr, s, c);
     },
     [](QObjProperty* p) { as<QRealProperty>(p)->setValue(70.0); },
     [](QObjProperty* p) { as<QRealProperty>(p)->setNormalizedValuePrivate(0.1); },
     [](QObjProperty* p) { return as<QRealProperty>(p)->string(); }},
};

TEST_F(UndoCommandsTest, EachKindPushesOneCommandNamedByItsPathAndUndoesIt)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        stack->clear();
        QObjProperty* p = kind.make(controller, stack);
        // These properties come straight from their constructors and not from
        // createUndoableProperty(), so the test connects the controller itself.
        QObject::connect(p, &QObjProperty::changed, controller, &Controller::onPropertyChanged);
        const QString before = kind.read(p);

        controller->senders.clear();
        kind.set(p);
        // QUndoStack::push() calls redo() at once, and that call makes the change. A setter that
        // also wrote the value itself would risk announcing it twice.
        ASSERT_EQ(stack->count(), 1);
        EXPECT_EQ(controller->senders.size(), 1) << "the change happened inside the push";
        const QString after = kind.read(p);
        EXPECT_NE(after, before);
        EXPECT_EQ(stack->text(0), "/Mixer/" + QString::fromLatin1(kind.name));

        // The text stays the path at the time of the change.
        p->setObjectName("Renamed");
        EXPECT_EQ(stack->text(0), "/Mixer/" + QString::fromLatin1(kind.name));

        // The same value again is no change and no command.
        kind.set(p);
        EXPECT_EQ(stack->count(), 1);

        stack->undo();
        EXPECT_EQ(kind.read(p), before);
        // Also leaves the command in its done state, so that the undo further down has something
        // to take back.
        stack->redo();
        EXPECT_EQ(kind.read(p), after);

        // Undo writes the old value even when the property already holds it,
        // and still announces the change.
        kind.setPrivately(p);
        controller->senders.clear();
        stack->undo();
        EXPECT_EQ(kind.read(p), before);
        EXPECT_EQ(controller->senders.size(), 1);
    }
}

TEST_F(UndoCommandsTest, CommandsOutliveTheirPropertiesHarmlessly)
{
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        stack->clear();
        QObjProperty* p = kind.make(controller, stack);
        kind.set(p);
        ASSERT_EQ(stack->count(), 1);
        controller->destroyProperty(p);
        stack->undo();
        stack->redo();
        // Undo and redo moved the index 1, 0, 1, so the command is still on the stack and merely
        // did nothing for the destroyed property.
        EXPECT_EQ(stack->index(), 1);
    }
    // A merge attempt against a command whose property is gone starts a new step.
    stack->clear();
    QRealProperty* first = makeReal("Gone");
    first->setActing(true);
    first->setValue(10.0);
    controller->destroyProperty(first);
    // Same name, same path and acting as well: only the identity of the property keeps this change
    // out of the old command.
    QRealProperty* second = makeReal("Gone");
    second->setActing(true);
    second->setValue(20.0);
    EXPECT_EQ(stack->count(), 2);
}

TEST_F(UndoCommandsTest, PressDragsAndReleaseMakeOneStep)
{
    QRealProperty* level = makeReal("Level");
    level->setValue(5.0); // an earlier step of its own
    ASSERT_EQ(stack->count(), 1);

    level->setActing(true);
    level->setValue(10.0);
    level->setValue(20.0);
    level->setValue(30.0);
    level->setActing(false);
    // The values 10, 20 and 30 share one step because the property was acting; the release itself
    // adds none.
    EXPECT_EQ(stack->count(), 2);
    // The first change after the release still joins the drag.
    level->setValue(35.0);
    EXPECT_EQ(stack->count(), 2);
    // Later changes are steps of their own again.
    level->setValue(40.0);
    level->setValue(45.0);
    // The four steps are 5, the drag from 10 to 35, then 40, then 45.
    EXPECT_EQ(stack->count(), 4);

    stack->undo();
    stack->undo();
    EXPECT_DOUBLE_EQ(level->value(), 35.0);
    // Undoing the drag skips its intermediate values and returns to the value before the press.
    stack->undo();
    EXPECT_DOUBLE_EQ(level->value(), 5.0);
}

TEST_F(UndoCommandsTest, DragsOfTwoPropertiesStayApart)
{
    QRealProperty* a = makeReal("A");
    QRealProperty* b = makeReal("B");
    a->setActing(true);
    a->setValue(10.0);
    a->setValue(20.0);
    b->setActing(true);
    b->setValue(30.0);
    b->setValue(40.0);
    // Both properties are acting and their commands are neighbours on the stack, yet each drag
    // merges only with itself.
    EXPECT_EQ(stack->count(), 2);
}

TEST_F(UndoCommandsTest, DragsOfTwoPropertiesWithOnePathStayApart)
{
    // Same name under the same controller: one path, two properties.
    QRealProperty* a = makeReal("Twin");
    QRealProperty* b = makeReal("Twin");
    // The test is meaningful only while both paths are equal, hence the assertion.
    ASSERT_EQ(a->path(), b->path());
    a->setActing(true);
    a->setValue(10.0);
    b->setActing(true);
    b->setValue(60.0);
    b->setValue(70.0);
    // Merging by path would fold b's drag into a's command, leaving one step that writes b's
    // values to a or loses them.
    EXPECT_EQ(stack->count(), 2);

    stack->undo();
    EXPECT_DOUBLE_EQ(a->value(), 10.0);
    EXPECT_DOUBLE_EQ(b->value(), 0.0);
    stack->undo();
    EXPECT_DOUBLE_EQ(a->value(), 0.0);
    stack->redo();
    // The merged command of b redoes straight to its last value, 70, not to 60.
    stack->redo();
    EXPECT_DOUBLE_EQ(a->value(), 10.0);
    EXPECT_DOUBLE_EQ(b->value(), 70.0);
}

TEST_F(UndoCommandsTest, ProgressOverALongRunKeepsTheStackBounded)
{
    auto* progress = controller->createUndoableProperty<QRealProperty>(
        "Progress", 0.0, 0.0, 1.0, false, QString(), "%.0f %%", NormalizationAlgorithmFactory::Linear);
    // Nothing is acting, so each real change is a step: 20 * 1001 writes, less the very first 0.0,
    // which the property already holds. The limit has to drop the oldest steps for the count to
    // match.
    for (int update = 0; update < 20; ++update)
        for (int step = 0; step <= 1000; ++step)
            progress->setValue(step / 1000.0);
    EXPECT_EQ(stack->count(), ControlLayer::UndoLimit);
    // The newest steps are the ones kept.
    stack->undo();
    // The last step went from 0.999 to 1.0, so a single undo shows that it was kept.
    EXPECT_NEAR(progress->value(), 0.999, 1e-9);
}

TEST_F(UndoCommandsTest, UndoManagerMirrorsTheStack)
{
    UndoManager manager(stack);
    QSignalSpy canUndo(&manager, &UndoManager::canUndoChanged);
    QSignalSpy redoText(&manager, &UndoManager::redoTextChanged);
    QSignalSpy clean(&manager, &UndoManager::isCleanChanged);
    EXPECT_FALSE(manager.canUndo());
    EXPECT_TRUE(manager.isClean());

    QRealProperty* level = makeReal("Level");
    // Acting is set before the first change, so the later 20.0 can merge with it.
    level->setActing(true);
    level->setValue(10.0);
    EXPECT_TRUE(manager.canUndo());
    EXPECT_FALSE(manager.isClean());
    EXPECT_EQ(manager.undoText(), "/Mixer/Level");
    EXPECT_GE(canUndo.count(), 1);
    // Leaving the clean state happens once, so this count is exact, while canUndoChanged is only
    // required to have come at least once.
    EXPECT_EQ(clean.count(), 1);

    level->setValue(20.0); // merged
    EXPECT_TRUE(manager.canUndo());
    // A merge adds no step, but the manager must go on showing the remaining one.
    EXPECT_EQ(manager.undoText(), "/Mixer/Level");
    EXPECT_EQ(stack->count(), 1);

    manager.undo();
    EXPECT_TRUE(manager.canRedo());
    EXPECT_EQ(manager.redoText(), "/Mixer/Level");
    EXPECT_GE(redoText.count(), 1);
    // One undo takes back both 10 and 20, and the redo below returns to 20, the last merged value.
    EXPECT_DOUBLE_EQ(level->value(), 0.0);
    manager.redo();
    EXPECT_DOUBLE_EQ(level->value(), 20.0);

    // A macro bracket makes one step of several changes.
    level->setActing(false);
    level->setValue(25.0); // joins the drag, as the first change after a release
    // Changes up to endMacro() become children of one command carrying the given text. That text
    // replaces the path in undoText(), and undoing it reverts 40 and 30 together, back to 25.
    manager.beginMacro("Two");
    level->setValue(30.0);
    level->setValue(40.0);
    manager.endMacro();
    EXPECT_EQ(manager.undoText(), "Two");
    manager.undo();
    EXPECT_DOUBLE_EQ(level->value(), 25.0);

    // A manager whose stack is gone answers as an empty one.
    UndoManager orphan(nullptr);
    EXPECT_FALSE(orphan.canUndo());
    EXPECT_TRUE(orphan.isClean());
    // With no stack behind the manager these calls have nothing to act on; the test just requires
    // that they return.
    orphan.undo();
    orphan.beginMacro();
    orphan.endMacro();
}

} // namespace
