/*
 * Exercises a list model that shows the texts of a bound property as rows. The fixture keeps the
 * model under a fatal QAbstractItemModelTester, while two spies count propertyChanged and
 * modelReset. A new binding is announced at once, but its rows wait for a posted event, so the C++
 * tests call runEventLoop() between setProperty() and reading rows. Later text changes of the
 * bound property, and its deletion, reset the model directly. The last test binds and reads the
 * model from QML.
 */
#include "ControlLayer.h"
#include "NormalizationAlgorithm.h"
#include "QIntProperty.h"
#include "QObjPropertyModel.h"
#include "QStringListProperty.h"
#include "TwoStateProperty.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace {

class QObjPropertyModelTest : public ::testing::Test
{
protected:
    // Delivers what is already queued and returns, without entering a loop, so the counts checked
    // afterwards don't depend on timing.
    void runEventLoop()
    {
        QCoreApplication::sendPostedEvents();
    }

    // Declared first and so destroyed last: the model, the tester and the spies are gone before
    // the property they were bound to or watching through the model.
    QStringListProperty names{"Names", {"one", "two"}, nullptr, nullptr, nullptr};
    std::unique_ptr<QObjPropertyModel> model = std::make_unique<QObjPropertyModel>();
    QAbstractItemModelTester tester{model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy bound{model.get(), &QObjPropertyModel::propertyChanged};
    QSignalSpy resets{model.get(), &QAbstractItemModel::modelReset};
};

TEST_F(QObjPropertyModelTest, BindingShowsTheListAfterTheEventLoop)
{
    model->setProperty(&names);
    EXPECT_EQ(bound.count(), 1);
    // The reset is still queued here: propertyChanged comes from inside setProperty(), the new
    // rows from the posted event.
    EXPECT_EQ(resets.count(), 0);
    runEventLoop();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->data(model->index(1), Qt::DisplayRole).toString(), "two");
    EXPECT_EQ(model->get(0), (QVariantMap{{"display", "one"}}));

    // Binding the property that is already bound neither announces nor queues anything, so both
    // counts stay at 1.
    model->setProperty(&names);
    runEventLoop();
    EXPECT_EQ(bound.count(), 1);
    EXPECT_EQ(resets.count(), 1);
}

TEST_F(QObjPropertyModelTest, FollowsTheListButNotEqualTexts)
{
    model->setProperty(&names);
    runEventLoop();
    names.setStringListPrivate({"one", "two"}); // announced, but the same texts
    EXPECT_EQ(resets.count(), 1);
    names.setString(0, "uno");
    // No event loop ran since the change: an edit of the bound list resets the model from within
    // the list's own signal.
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(model->get(0).value("display").toString(), "uno");

    // Unbinding takes the same queued route as binding, so the third reset needs the event loop
    // too.
    model->setProperty(nullptr);
    runEventLoop();
    EXPECT_EQ(resets.count(), 3);
    EXPECT_EQ(model->rowCount(), 0);
    // Unbound, changes of the old property no longer reach the model.
    names.setString(0, "eins");
    EXPECT_EQ(resets.count(), 3);
}

TEST_F(QObjPropertyModelTest, IntegerPropertyShowsItsDisplayStrings)
{
    QIntProperty mode("Mode", 0, 0, 2, "Mode", {"a", "b", "c"}, nullptr, nullptr, nullptr);
    model->setProperty(&mode);
    runEventLoop();
    EXPECT_EQ(model->rowCount(), 3);
    mode.setValue(2);
    // The rows are the display strings, not the value; going from 0 to 2 leaves the three texts as
    // they were, so the one reset is still that of the binding.
    EXPECT_EQ(resets.count(), 1);
    // New display strings show at once, not only at the next value change.
    mode.setDisplayStrings({"x", "y"});
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(model->rowCount(), 2);

    // Another kind has no texts.
    TwoStateProperty state("State", true, nullptr, nullptr, nullptr);
    model->setProperty(&state);
    runEventLoop();
    // The model goes from two rows to none, although a two-state property does have a string() of
    // its own.
    EXPECT_EQ(model->rowCount(), 0);
}

TEST_F(QObjPropertyModelTest, BadRowsAndRolesGiveEmptyResults)
{
    model->setProperty(&names);
    runEventLoop();
    // A bad row still yields a map with the "display" key, so a QML expression such as
    // get(5).display reads an empty text instead of undefined.
    EXPECT_EQ(model->get(-1), (QVariantMap{{"display", ""}}));
    EXPECT_EQ(model->get(2), (QVariantMap{{"display", ""}}));
    // EditRole + 1 is ToolTipRole, the role next to the ones that carry the text.
    EXPECT_FALSE(model->data(model->index(0), Qt::EditRole + 1).isValid());
    EXPECT_FALSE(model->data(model->index(0), Qt::UserRole).isValid());
    EXPECT_FALSE(model->data(QModelIndex(), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).isValid());
    // The model is flat: a valid row used as parent has no children.
    EXPECT_EQ(model->rowCount(model->index(0)), 0);
}

TEST_F(QObjPropertyModelTest, APropertyDeletedWhileBoundUnbindsItself)
{
    auto doomed = std::make_unique<QStringListProperty>("Doomed", QStringList{"a"}, nullptr, nullptr, nullptr);
    model->setProperty(doomed.get());
    runEventLoop();
    ASSERT_EQ(model->rowCount(), 1);
    doomed.reset();
    EXPECT_EQ(model->property(), nullptr);
    // One signal for the binding and one for the deletion; the reset count of 2 is made up the
    // same way, and without an event loop in between.
    EXPECT_EQ(bound.count(), 2);
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->get(0), (QVariantMap{{"display", ""}}));
    // A refresh queued before the deletion runs harmlessly.
    runEventLoop();
    EXPECT_EQ(resets.count(), 2);
}

TEST_F(QObjPropertyModelTest, QmlBindsAPropertyAndReadsRows)
{
    NormalizationAlgorithmFactory factory;
    // Declaration order matters: the QML objects go first, then the engine, then the layer, and
    // last the factory the layer was given.
    ControlLayer layer(&factory);
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("names", &names);
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\nimport ControlLayer 1.0\nQObjPropertyModel {\n"
                      " prop: names\n"
                      " property string second: prop ? get(1).display : \"\"\n"
                      " property string outside: get(5).display\n"
                      " property var negative: get(-1).display\n"
                      "}\n",
                      QUrl());
    // create() hands its object to the caller; being declared after the component and the engine,
    // it is destroyed before them.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* qmlModel = qobject_cast<QObjPropertyModel*>(root.get());
    ASSERT_TRUE(qmlModel);
    EXPECT_EQ(qmlModel->property(), &names);
    // No runEventLoop() stands between create() and this read. The expression names prop, so it is
    // evaluated again when prop's change is notified.
    EXPECT_EQ(root->property("second").toString(), "two");
    EXPECT_EQ(root->property("outside").toString(), "");
    EXPECT_EQ(root->property("negative").toString(), "");
    // QObject's own dynamic properties are still reachable beside the bound one.
    EXPECT_TRUE(qmlModel->setProperty("tag", 5) == false);
    EXPECT_EQ(qmlModel->property("tag").toInt(), 5);
}

} // namespace
