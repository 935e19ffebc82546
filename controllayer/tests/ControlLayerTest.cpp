/*
 * Exercises a control layer through the controllers and properties made in it: finding and
 * building paths, undo stacks, change reports, the idle tick, deletion and use from QML. The
 * fixture gives each test a fresh layer, and the QML tests add an engine that loads short inline
 * documents. TestController acts as the recorder: senders lists the properties that reported a
 * change, and ticks counts idle calls.
 */
#include "ControlLayer.h"
#include "NormalizationAlgorithm.h"
#include "QIntProperty.h"
#include "QRealProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "support/TestController.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTimer>
#include <QUndoStack>
#include <gtest/gtest.h>
#include <memory>

namespace {

class ControlLayerTest : public ::testing::Test
{
protected:
    NormalizationAlgorithmFactory factory;
    // Declared after the factory it points to, so that the layer is destroyed first.
    std::unique_ptr<ControlLayer> layer = std::make_unique<ControlLayer>(&factory);
};

TEST_F(ControlLayerTest, ResolvesPathsCaseSensitivelyIgnoringEmptySegments)
{
    // No delete is needed: the controllers are QObject children of the layer and go with it.
    auto* account = new TestController("Account", layer.get());
    auto* updates = new TestController("Updates", layer.get());
    // Fetch exists in both controllers, so the bare name shows the search order: Account was
    // created first, and its Fetch is the one expected.
    auto* accountFetch = account->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    auto* fetch = updates->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    auto* login = account->createNonUndoableProperty<TwoStateProperty>("Login", false);

    const struct
    {
        const char* path;
        QObjProperty* expected;
    } cases[] = {
        {"/Updates/Fetch", fetch},
        {"Updates/Fetch", fetch},
        {"//Updates//Fetch/", fetch},
        {"/Account/Fetch", accountFetch},
        {"updates/Fetch", nullptr},
        {"/Updates/fetch", nullptr},
        {"/Updates/Login", nullptr},
        {"Fetch", accountFetch}, // a bare name: the first match below the layer
        {"Login", login},
        {"/Updates", nullptr},   // a controller is never a property
        {"/Status/Fetch", nullptr},
        {"/Account/Login/Fetch", nullptr}, // a property is never a controller
        {"", nullptr},
        {"///", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layer->getProperty(QString::fromUtf8(c.path)), c.expected) << c.path;
}

TEST_F(ControlLayerTest, ReachesNestedControllersOnlyThroughTheirOuterOnes)
{
    auto* outer = new TestController("Outer", layer.get());
    auto* inner = new TestController("Inner", layer.get());
    // Both controllers start out under the layer. Registering moves inner below outer, which is
    // why "/Inner/Level" no longer resolves.
    outer->registerController(inner);
    auto* level = inner->createNonUndoableProperty<QIntProperty>("Level", 1, 0, 10);

    EXPECT_EQ(layer->getProperty("/Outer/Inner/Level"), level);
    EXPECT_EQ(layer->getProperty("/Inner/Level"), nullptr);
    // The last segment searches at any depth below the last controller.
    EXPECT_EQ(layer->getProperty("/Outer/Level"), level);
    // A property has one path of its own, with all its controllers in it, even though the shorter
    // "/Outer/Level" finds it too.
    EXPECT_EQ(level->path(), "/Outer/Inner/Level");
}

TEST_F(ControlLayerTest, FirstOfTwoControllersOfOneNameWins)
{
    auto* first = new TestController("Updates", layer.get());
    auto* second = new TestController("Updates", layer.get());
    auto* a = first->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    // Gives the lookup of "/Updates/Fetch" a wrong candidate that it must not return.
    second->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    auto* onlySecond = second->createNonUndoableProperty<TwoStateProperty>("Other", false);

    EXPECT_EQ(layer->getProperty("/Updates/Fetch"), a);
    // The first controller of the name is the only one searched.
    EXPECT_EQ(layer->getProperty("/Updates/Other"), nullptr);
    // A bare name is not bound to one controller, so the search goes past first and finds Other in
    // second.
    EXPECT_EQ(layer->getProperty("Other"), onlySecond);
}

TEST_F(ControlLayerTest, PathWalksNamedAncestorsOnly)
{
    auto* account = new TestController("Account", layer.get());
    auto* login = account->createNonUndoableProperty<TwoStateProperty>("Login", false);
    EXPECT_EQ(login->path(), "/Account/Login");

    // Declared before child, its QObject child. Locals are destroyed in reverse order, so child
    // detaches itself first; the other way round, the parent would call delete on an object on the
    // stack. The chain from top to deep below follows the same order.
    QObject unnamed;
    TwoStateProperty orphan("Orphan", false, nullptr, nullptr, nullptr);
    TwoStateProperty child("Child", false, nullptr, nullptr, &unnamed);
    QObjProperty nameless;
    EXPECT_EQ(orphan.path(), "/Orphan");
    EXPECT_EQ(child.path(), "/Child");
    EXPECT_EQ(nameless.path(), "/");

    // The walk stops at the first unnamed ancestor.
    QObject top;
    top.setObjectName("Top");
    QObject gap(&top);
    QObject named(&gap);
    named.setObjectName("Named");
    TwoStateProperty deep("Deep", false, nullptr, nullptr, &named);
    EXPECT_EQ(deep.path(), "/Named/Deep");
}

TEST_F(ControlLayerTest, CreationTemplatesHandTheRightUndoStack)
{
    auto* updates = new TestController("Updates", layer.get());
    // The arguments are those of the property's constructor up to the maximum length; the template
    // itself adds the factory, the undo stack (null here) and the controller as parent.
    auto* plain = updates->createNonUndoableProperty<QStringProperty>("Status", "ready", false,
                                                                      QStringProperty::DefaultMaximumLength);
    auto* progress = updates->createUndoableProperty<QRealProperty>(
        "Progress", 0.0, 0.0, 1.0, false, QString("Progress"), "%.0f %%", NormalizationAlgorithmFactory::Linear);
    auto* index = updates->createNonUndoableProperty<QIntProperty>("Index", -1, -1, 100);

    // Asserts rather than expects, because the lines below dereference all three pointers.
    ASSERT_TRUE(plain && progress && index);
    EXPECT_EQ(plain->undoStack(), nullptr);
    EXPECT_EQ(progress->undoStack(), layer->undoStack());
    EXPECT_EQ(plain->parent(), updates);
    EXPECT_EQ(plain->string(), "ready");
    EXPECT_EQ(plain->maximumLength(), 32767);
    EXPECT_FALSE(plain->editable());
    EXPECT_EQ(progress->displayName(), "Progress");
    ASSERT_EQ(progress->displayValueFormat().size(), 1);
    EXPECT_EQ(progress->displayValueFormat().at(0).format, "%.0f %%");
    EXPECT_TRUE(progress->normalizationAlgorithm());
    EXPECT_EQ(index->value(), -1);
    EXPECT_EQ(index->minimum(), -1);
    EXPECT_EQ(index->maximum(), 100);
}

TEST_F(ControlLayerTest, EachValueChangeReachesTheControllerOnceWithItsSender)
{
    auto* c = new TestController("Updates", layer.get());
    auto* state = c->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    auto* text = c->createNonUndoableProperty<QStringProperty>("Text", "", true, 10);
    auto* number = c->createNonUndoableProperty<QIntProperty>("Number", 0, 0, 10);
    // The one undoable property among the four: a change that goes through the stack must also be
    // reported exactly once.
    auto* real = c->createUndoableProperty<QRealProperty>("Real", 0.0, 0.0, 1.0, true, QString(), "%.1f",
                                                          NormalizationAlgorithmFactory::Linear);

    state->setState(true);
    text->setString("x");
    number->setValue(4);
    real->setValue(0.25);
    // Comparing the whole list checks senders, order and number together; a change reported twice
    // would add a fifth entry.
    EXPECT_EQ(c->senders, (QList<QObject*>{state, text, number, real}));

    // Changes other than of the value stay away from the controller.
    c->senders.clear();
    state->setEnabled(false);
    state->setDisplayName("Other");
    number->setMaximum(20);
    number->setDisplayStrings({"a", "b"});
    // Doubling the range carries the value from 0.25 to 0.5, so it stays a quarter of the way up.
    // The controller must not hear of it.
    real->setMaximum(2.0);
    real->setActing(true);
    text->setEditable(false);
    EXPECT_TRUE(c->senders.isEmpty());

    // Nor does a setter that changes nothing.
    state->setState(true);
    number->setValue(4);
    real->setValue(0.5); // 0.25 of 0..1 is 0.5 of 0..2
    EXPECT_TRUE(c->senders.isEmpty());
}

TEST_F(ControlLayerTest, DestroyPropertyDeletesAndForgetsIt)
{
    auto* c = new TestController("Updates", layer.get());
    // A QPointer turns null when its object is deleted, so the test can ask about the property
    // afterwards without touching freed memory.
    QPointer<TwoStateProperty> fetch = c->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    // A null property has to be accepted and ignored.
    c->destroyProperty(nullptr);
    c->destroyProperty(fetch);
    // No event loop has run since the call, so this also shows that the deletion is immediate and
    // not deferred.
    EXPECT_TRUE(fetch.isNull());
    EXPECT_EQ(layer->getProperty("/Updates/Fetch"), nullptr);
}

TEST_F(ControlLayerTest, IdleTickReachesEveryController)
{
    auto* a = new TestController("A", layer.get());
    auto* b = new TestController("B", layer.get());
    auto* timer = layer->findChild<QTimer*>();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), ControlLayer::IdleInterval);

    // Calls the slot by name and directly. No event loop runs before the two checks, so the timer
    // cannot add a tick and the count is exactly 1.
    QMetaObject::invokeMethod(layer.get(), "onIdleTimeout");
    EXPECT_EQ(a->ticks, 1);
    EXPECT_EQ(b->ticks, 1);

    // And it runs on its own from the event loop.
    QSignalSpy spy(timer, &QTimer::timeout);
    // Runs the event loop until the timer fires, for two seconds at most.
    ASSERT_TRUE(spy.wait(2000));
    // One tick came from the direct call and at least one from the timer; more may have fitted in.
    EXPECT_GE(a->ticks, 2);
}

// QObject deletes its children in list order. With the stack in front, its commands go while the
// controllers and the properties they refer to still exist, so the creation order inside the layer
// matters.
TEST_F(ControlLayerTest, ChildrenGoInCreationOrderUndoStackFirst)
{
    auto* c = new TestController("Updates", layer.get());
    auto* progress = c->createUndoableProperty<QRealProperty>("Progress", 0.0, 0.0, 1.0, false, QString(), "%.0f",
                                                              NormalizationAlgorithmFactory::Linear);
    // Puts a command that refers to progress on the stack, so that the stack is not empty when it
    // is deleted below.
    progress->setValue(0.5);
    ASSERT_EQ(layer->undoStack()->count(), 1);
    QStringList order;
    for (QObject* child : layer->children())
        order << QString::fromLatin1(child->metaObject()->className());
    EXPECT_EQ(order, (QStringList{"QUndoStack", "QTimer", "TestController"}));

    // A property that outlives the stack changes directly instead of pushing into freed memory.
    delete layer->undoStack();
    // The property must notice by itself that the stack is gone, since nobody resets it.
    EXPECT_EQ(progress->undoStack(), nullptr);
    progress->setValue(0.75);
    EXPECT_DOUBLE_EQ(progress->value(), 0.75);
}

// Adds a QML engine to the layer fixture. Members of the derived class are destroyed before those
// of the base, so the engine is gone before the layer that documents may refer to.
class QmlRegistrationTest : public ControlLayerTest
{
protected:
    // Puts the two imports in front of the document and creates its root object, which the caller
    // owns. The result is null if compiling or creating fails, and errors then holds the reason.
    QObject* create(const QByteArray& qml)
    {
        component = std::make_unique<QQmlComponent>(&engine);
        component->setData("import QtQml 2.15\nimport ControlLayer 1.0\n" + qml, QUrl("qrc:/test.qml"));
        QObject* object = component->create();
        errors = component->errorString();
        return object;
    }

    QQmlEngine engine;
    // Comes after the engine it uses, so it is destroyed before it.
    std::unique_ptr<QQmlComponent> component;
    QString errors;
};

TEST_F(QmlRegistrationTest, CreatesEveryPropertyAndModelType)
{
    const char* types[] = {"QObjProperty",     "QRealProperty",       "QIntProperty",
                           "QStringProperty",  "QStringListProperty", "TwoStateProperty",
                           "QObjPropertyModel", "QObjectListModel"};
    for (const char* type : types) {
        std::unique_ptr<QObject> object(create(QByteArray(type) + " {}"));
        // Stops here on failure, as the next line dereferences the object, and prints the type
        // with the QML error.
        ASSERT_TRUE(object) << type << ": " << errors.toStdString();
        // Creation alone would not notice a QML name registered for a different class, so the
        // class name is compared too.
        EXPECT_EQ(QByteArray(object->metaObject()->className()), QByteArray(type));
    }
}

TEST_F(QmlRegistrationTest, ControllerRefusesCreationFromQml)
{
    std::unique_ptr<QObject> object(create("Controller {}"));
    EXPECT_FALSE(object);
    // An unknown type would also give no object; the message shows that the type is known and
    // creation was refused.
    EXPECT_TRUE(errors.contains("Do not create from Qml")) << errors.toStdString();
}

TEST_F(QmlRegistrationTest, QmlReadsAndWritesPropertiesFoundByPath)
{
    auto* c = new TestController("Updates", layer.get());
    auto* fetch = c->createNonUndoableProperty<TwoStateProperty>("Fetch", false);
    auto* status = c->createNonUndoableProperty<QStringProperty>("Status", "idle", false,
                                                                 QStringProperty::DefaultMaximumLength);
    // Has to come before create, because the document's bindings look up ControlLayer while it is
    // being created.
    engine.rootContext()->setContextProperty("ControlLayer", layer.get());

    // Looks up Fetch by full path and Status by bare name. The Connections object sits in a var
    // property because QtObject has no default property to take child objects.
    std::unique_ptr<QObject> object(create(R"(
        QtObject {
            property QObjProperty fetch: ControlLayer.getProperty("/Updates/Fetch")
            property QObjProperty missing: ControlLayer.getProperty("/Updates/Nothing")
            property string status: ControlLayer.getProperty("Status").string
            property int maxLength: QStringProperty.DefaultMaximumLength
            property bool seen: false
            property var watch: Connections {
                target: fetch
                function onStateChanged() { if (fetch.state) seen = true }
            }
            function raise() { fetch.state = true }
        })"));
    ASSERT_TRUE(object) << errors.toStdString();
    EXPECT_EQ(object->property("fetch").value<QObject*>(), fetch);
    EXPECT_EQ(object->property("missing").value<QObject*>(), nullptr);
    EXPECT_EQ(object->property("status").toString(), "idle");
    EXPECT_EQ(object->property("maxLength").toInt(), 32767);

    // The controller lowers the request inside the same signal; QML has seen it raised.
    QObject::connect(fetch, &QObjProperty::changed, c, [fetch] {
        // Ends the recursion: setState(false) emits changed again from inside this handler, and
        // that second call finds the state already false.
        if (fetch->state())
            fetch->setState(false);
    });
    QMetaObject::invokeMethod(object.get(), "raise");
    // The handler sets seen only while fetch.state is true, so this proves that QML ran before the
    // flag was lowered.
    EXPECT_TRUE(object->property("seen").toBool());
    EXPECT_FALSE(fetch->state());
    // One raise gives two reports: the write of true from QML and the nested write of false.
    EXPECT_EQ(c->senders, (QList<QObject*>{fetch, fetch}));

    status->setString("busy");
    // The binding read string from the property, so stringChanged makes QML evaluate it again.
    EXPECT_EQ(object->property("status").toString(), "busy");

    // Collecting garbage never takes a property that QML found by path.
    engine.collectGarbage();
    // Carries out pending deferred deletions; an object merely queued for deletion would still be
    // found by the check below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(layer->getProperty("/Updates/Fetch"), fetch);
}

} // namespace
