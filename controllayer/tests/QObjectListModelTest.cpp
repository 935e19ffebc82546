/*
 * Checks a list model that owns the QObjects it holds: an object put in becomes a child of the
 * model under C++ ownership, and is deleted when its row is removed, the model is cleared or the
 * model dies. QPointers turn null on deletion, which makes these moments visible. A fatal
 * QAbstractItemModelTester watches the fixture's model for broken row signals meanwhile. The last
 * test reads rows from QML and runs the garbage collector over them.
 */
#include "ControlLayer.h"
#include "NormalizationAlgorithm.h"
#include "QObjectListModel.h"

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The object has no parent, so the caller must hand it to a model or delete it.
QObject* named(const char* name)
{
    auto* object = new QObject;
    object->setObjectName(name);
    return object;
}

class QObjectListModelTest : public ::testing::Test
{
protected:
    // Held by pointer so that a test can destroy the model halfway and look at what became of its
    // objects.
    std::unique_ptr<QObjectListModel> model = std::make_unique<QObjectListModel>();
    QAbstractItemModelTester tester{model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(QObjectListModelTest, OwnsWhatItHolds)
{
    QPointer<QObject> a = named("a");
    QPointer<QObject> b = named("b");
    QPointer<QObject> c = named("c");
    model->append(a);
    model->append(c);
    // The rows are a, c at this point; inserting at 1 pushes c to row 2 and gives a, b, c.
    model->insert(1, b);
    EXPECT_EQ(a->parent(), model.get());
    // With C++ ownership the QML garbage collector leaves the object alone, even after a script
    // has held it.
    EXPECT_EQ(QQmlEngine::objectOwnership(a), QQmlEngine::CppOwnership);
    EXPECT_EQ(model->objects(), (QList<QObject*>{a, b, c}));
    EXPECT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->data(model->index(1), QObjectListModel::ObjectRole).value<QObject*>(), b.data());

    model->removeAt(1);
    // No event loop runs in this test, so a mere deleteLater() would leave b alive here.
    EXPECT_TRUE(b.isNull()) << "removeAt deletes at once";
    model.reset();
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(c.isNull());
}

TEST_F(QObjectListModelTest, ConstructorAdoptsTheList)
{
    QPointer<QObject> a = named("a");
    // The list constructor must set parent and ownership just as append() does, or these objects
    // would outlive the model.
    auto owned = std::make_unique<QObjectListModel>(QList<QObject*>{a.data()});
    EXPECT_EQ(a->parent(), owned.get());
    EXPECT_EQ(QQmlEngine::objectOwnership(a), QQmlEngine::CppOwnership);
    owned.reset();
    EXPECT_TRUE(a.isNull());
}

TEST_F(QObjectListModelTest, ClearIsOneRemovalAndNothingWhenEmpty)
{
    QSignalSpy aboutToRemove(model.get(), &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(model.get(), &QAbstractItemModel::modelReset);
    model->clear();
    // An empty model must not announce a removal at all: the range would be 0 to -1, which Qt's
    // row functions don't accept.
    EXPECT_EQ(aboutToRemove.count() + removed.count() + reset.count(), 0);

    QList<QPointer<QObject>> objects{named("a"), named("b"), named("c")};
    for (QObject* object : objects)
        model->append(object);
    model->clear();
    ASSERT_EQ(removed.count(), 1);
    // The arguments of rowsRemoved are parent, first and last, so 0 and 2 say that a single
    // removal covered the three rows.
    EXPECT_EQ(removed.at(0).at(1).toInt(), 0);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 2);
    EXPECT_EQ(aboutToRemove.count(), 1);
    for (const auto& object : objects)
        EXPECT_TRUE(object.isNull());
    EXPECT_EQ(model->rowCount(), 0);
}

TEST_F(QObjectListModelTest, BadIndexesAndRolesGiveNothing)
{
    model->append(named("a"));
    EXPECT_FALSE(model->data(model->index(0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->data(model->index(0), Qt::UserRole).isValid());
    EXPECT_FALSE(model->data(QModelIndex(), QObjectListModel::ObjectRole).isValid());
    // The object role is Qt::UserRole + 1 and the only one, which is why plain UserRole gave
    // nothing above.
    EXPECT_EQ(model->roleNames(), (QHash<int, QByteArray>{{Qt::UserRole + 1, "object"}}));
    EXPECT_EQ(model->rowCount(model->index(0)), 0);
    EXPECT_EQ(model->get(-1), nullptr);
    EXPECT_EQ(model->get(1), nullptr);

    // Removal ignores an index outside the rows, whereas insert() below moves it to the nearest
    // end.
    model->removeAt(-1);
    model->removeAt(1);
    EXPECT_EQ(model->rowCount(), 1);
    // Starting from the row a, -5 becomes the front and 99 the end, and the null object is
    // dropped: first, a, last makes three rows.
    model->insert(-5, named("first"));
    model->insert(99, named("last"));
    model->append(nullptr);
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->get(0)->objectName(), "first");
    EXPECT_EQ(model->get(2)->objectName(), "last");
}

TEST_F(QObjectListModelTest, AnObjectDeletedElsewhereLeavesItsRow)
{
    QObject* a = named("a");
    model->append(a);
    model->append(named("b"));
    QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
    // Deleted behind the model's back: the model has to drop row 0 by itself, or get(0) would
    // return a dangling pointer. Afterwards b has moved up to row 0.
    delete a;
    EXPECT_EQ(removed.count(), 1);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->get(0)->objectName(), "b");
}

TEST_F(QObjectListModelTest, QmlGetsNullForBadIndexes)
{
    NormalizationAlgorithmFactory factory;
    ControlLayer layer(&factory);
    QQmlEngine engine;
    model->append(named("a"));
    engine.rootContext()->setContextProperty("devices", model.get());
    QQmlComponent withImport(&engine);
    withImport.setData("import QtQml 2.15\nimport ControlLayer 1.0\nQObjectListModel {}\n", QUrl());
    std::unique_ptr<QObject> created(withImport.create());
    ASSERT_TRUE(created) << withImport.errorString().toStdString();
    EXPECT_EQ(qobject_cast<QObjectListModel*>(created.get())->rowCount(), 0);

    QQmlComponent reads(&engine);
    // The strict comparison with null tells a null object from undefined, so a bad index must give
    // a real null. Row 1 is already past the end, as the model holds one object.
    reads.setData("import QtQml 2.15\nQtObject {\n"
                  " property string first: devices.get(0).objectName\n"
                  " property bool belowIsNull: devices.get(-1) === null\n"
                  " property bool pastIsNull: devices.get(1) === null\n"
                  "}\n",
                  QUrl());
    std::unique_ptr<QObject> root(reads.create());
    ASSERT_TRUE(root) << reads.errorString().toStdString();
    EXPECT_EQ(root->property("first").toString(), "a");
    EXPECT_TRUE(root->property("belowIsNull").toBool());
    EXPECT_TRUE(root->property("pastIsNull").toBool());

    // What QML was handed stays the model's.
    engine.collectGarbage();
    // Deferred deletions are delivered explicitly, since an object the collector had given to
    // deleteLater() would otherwise still sit in its row and the count would prove nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(model->rowCount(), 1);
}

} // namespace
