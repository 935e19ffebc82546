/*
 * Exercises the two list models row by row and role by role, as a view or a controller would. Rows
 * are inserted empty and then filled with one setData() call per role, and invalid roles, rows and
 * indexes are refused with false or an invalid QVariant. The tests also watch the signals, since
 * views depend on them to stay in step.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "MapListModel.h"
#include "support/QtTestApp.h"

namespace {

// What the Updates controller does for each release of a reply.
void addRelease(FirmwareUpdatesModel& model, const QMap<QString, QString>& release)
{
    // The count before the insert is the index of the new last row.
    int row = model.rowCount();
    model.insertRows(row, 1);
    QModelIndex index = model.index(row, 0);
    // Paired with the keys by position, so both lists must keep the same order: version is 259 and
    // comes before release_date, 258. A key absent from the release writes an empty string.
    const int roles[] = {257, 259, 258, 260, 261, 262, 263};
    const char* keys[] = {"description", "version", "release_date", "id", "pre_update_url", "post_update_url",
                          "fail_update_url"};
    for (int i = 0; i < 7; ++i)
        model.setData(index, release.value(keys[i]), roles[i]);
}

TEST(FirmwareUpdatesModelTest, RolesAndRows)
{
    FirmwareUpdatesModel model;
    // Follows the model's signals from here on and aborts the run if they contradict its contents,
    // so it is attached before the first row goes in.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    QHash<int, QByteArray> names = model.roleNames();
    // The roles begin at 257, which is Qt::UserRole + 1.
    ASSERT_EQ(7, names.size());
    EXPECT_EQ("description", names[257]);
    EXPECT_EQ("release_date", names[258]);
    EXPECT_EQ("version", names[259]);
    EXPECT_EQ("id", names[260]);
    EXPECT_EQ("fail_update_url", names[263]);

    model.insertRows(0, 1);
    // A fresh row answers with an empty string for its roles, not with an invalid variant.
    for (int role = 257; role <= 263; ++role)
        EXPECT_EQ(QVariant(QString()), model.data(model.index(0, 0), role));
    addRelease(model, {{"description", "Fixes"}, {"version", "1.2.0"}, {"id", "77"}});
    ASSERT_EQ(2, model.rowCount());
    EXPECT_EQ("Fixes", model.data(model.index(1, 0), 257).toString());
    EXPECT_EQ("1.2.0", model.data(model.index(1, 0), 259).toString());
    EXPECT_EQ("", model.data(model.index(1, 0), 258).toString());
    EXPECT_FALSE(model.data(model.index(1, 0), 264).isValid());
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, 257).isValid());

    // A release taken away (one the unit runs now): the rows after it move up.
    EXPECT_FALSE(model.removeRows(1, 2));
    EXPECT_FALSE(model.removeRows(-1, 1));
    ASSERT_TRUE(model.removeRows(0, 1));
    ASSERT_EQ(1, model.rowCount());
    EXPECT_EQ("1.2.0", model.data(model.index(0, 0), 259).toString());
}

TEST(FirmwareUpdatesModelTest, SetDataRules)
{
    FirmwareUpdatesModel model;
    model.insertRows(0, 1);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    EXPECT_FALSE(model.setData(model.index(0, 0), "x", 264));
    EXPECT_FALSE(model.setData(model.index(0, 0), "x", Qt::DisplayRole));
    EXPECT_FALSE(model.setData(QModelIndex(), "x", 257));
    EXPECT_EQ(0, changed.count());

    EXPECT_TRUE(model.setData(model.index(0, 0), 42, 260));
    EXPECT_EQ("42", model.data(model.index(0, 0), 260).toString());
    ASSERT_EQ(1, changed.count());
    // An empty role list in dataChanged tells views that any role may have changed.
    EXPECT_TRUE(changed[0][2].value<QVector<int>>().isEmpty());

    // An index of another model, or of a row that has gone, is refused, not read.
    FirmwareUpdatesModel other;
    // Three rows make index (2, 0) valid in the other model, while this one has only row 0.
    other.insertRows(0, 3);
    EXPECT_FALSE(model.setData(other.index(2, 0), "x", 257));
    EXPECT_FALSE(model.data(other.index(2, 0), 257).isValid());
}

TEST(FirmwareUpdatesModelTest, ClearAlwaysResets)
{
    FirmwareUpdatesModel model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Clearing an empty model still signals a reset.
    model.clear();
    EXPECT_EQ(1, reset.count());
    model.insertRows(0, 2);
    model.clear();
    EXPECT_EQ(2, reset.count());
    EXPECT_EQ(0, model.rowCount());
}

TEST(FirmwareUpdatesModelTest, DeviceListModelHasItsOwnRoles)
{
    DeviceListModel model;
    QHash<int, QByteArray> names = model.roleNames();
    ASSERT_EQ(3, names.size());
    EXPECT_EQ("name", names[257]);
    EXPECT_EQ("image", names[258]);
    EXPECT_EQ("firmwareVersion", names[259]);
    model.insertRows(0, 1);
    EXPECT_TRUE(model.setData(model.index(0, 0), "Calvex", 257));
    // Role numbers have meaning only within one model: 260 is the id of a release, but here the
    // roles end at 259.
    EXPECT_FALSE(model.setData(model.index(0, 0), "x", 260));
}

} // namespace
