/*
 * Loads device tables into DeviceInfo, both the built-in one and small ones written to a temporary
 * folder, and looks up support, file filters and pictures by MIDI identifier. A failed lookup
 * shows as false or as a null string, and a table that cannot be loaded behaves like an empty one
 * apart from the line it logs.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QFile>

#include "DeviceInfo.h"
#include "support/QtTestApp.h"

namespace {

const char* kTable = ":/supported_devices/supported_devices.json";

TEST(DeviceInfoTest, LooksUpRowsByMidiIdentifier)
{
    DeviceInfo table(kTable, nullptr);
    struct Case {
        // Has to be 64 bits wide for the last two rows. 0x100190100 shares its low half with the
        // supported 0x00190100, and -1 widens to sixteen F digits, which is not the row
        // 0xFFFFFFFF.
        unsigned long midiID;
        bool supported;
        const char* filter;
        const char* image;
    } cases[] = {
        {0x00190100, true, "Flash image archive(*.wuf)", "device-render-t5.png"},
        {0xFFFFFFFF, true, "All files(*)", "device-render-no-device.png"},
        {0x00110003, true, "Flash image archive(*.qnf)", "device-render-trevo3.png"},
        {0x00200002, true, "Flash image archive(*.cvf)", "device-render-calvex-75-150.png"},
        {0x00210003, true, "Flash image archive(*.qnf)", "device-render-quarion-control.png"},
        {0, false, nullptr, nullptr},
        {0x00190105, false, nullptr, nullptr},
        // Only the low 32 bits are a row's number: a wider key is another one.
        {0x100190100ul, false, nullptr, nullptr},
        // A negative identifier widened with its sign matches no row.
        {static_cast<unsigned long>(-1l), false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.midiID);
        EXPECT_EQ(c.supported, table.isDeviceSupported(c.midiID));
        if (c.supported) {
            EXPECT_EQ(QString(c.filter), table.getFileNameFilter(c.midiID));
            EXPECT_EQ(QString(c.image), table.getDeviceImage(c.midiID));
        } else {
            // isNull() is stricter than isEmpty(): an empty string that is not null would fail
            // here.
            EXPECT_TRUE(table.getFileNameFilter(c.midiID).isNull());
            EXPECT_TRUE(table.getDeviceImage(c.midiID).isNull());
            EXPECT_TRUE(table.getDeviceLogo(c.midiID).isNull());
            EXPECT_TRUE(table.getDeviceImageSmall(c.midiID).isNull());
        }
    }
    EXPECT_EQ(QString("device-logo-t6.png"), table.getDeviceLogo(0x00190101));
    EXPECT_EQ(QString("device-render-t3t-small.png"), table.getDeviceImageSmall(0x00190103));
}

TEST(DeviceInfoTest, MissingOrBrokenTableSupportsNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString cut = dir.filePath("cut.json");
    {
        // The inner scope closes the file, so its content is on disk before the table is read.
        QFile f(cut);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The text stops before the closing brackets. The one complete-looking row is not rescued;
        // the whole table counts as unreadable.
        f.write("{\"devices\": [{\"midiID\": \"0x00190100\", \"logo\": \"a.png\"");
    }
    QString missing = dir.filePath("missing.json");

    // Must exist before the tables, since loading and its messages happen in their constructors.
    // The construction order also fixes which line comes first.
    MessageCapture log;
    DeviceInfo broken(cut, nullptr);
    DeviceInfo absent(missing, nullptr);
    for (DeviceInfo* t : {&broken, &absent}) {
        EXPECT_FALSE(t->isDeviceSupported(0x00190100));
        EXPECT_FALSE(t->isDeviceSupported(0xFFFFFFFF));
        EXPECT_TRUE(t->getDeviceLogo(0x00190100).isNull());
    }
    QStringList lines = log.messages();
    ASSERT_EQ(2, lines.size());
    EXPECT_TRUE(lines[0].startsWith("Can not read " + cut + " : ")) << lines[0].toStdString();
    EXPECT_EQ("Can not open " + missing, lines[1]);
}

TEST(DeviceInfoTest, RowsWithoutANumberOrAKeyAreHandled)
{
    QTemporaryDir dir;
    QString path = dir.filePath("t.json");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The first three entries are a string that is no number, a JSON number instead of a
        // string, and no object at all. They are skipped without losing the rows after them, and
        // of two rows with the same identifier the first wins.
        f.write(R"({"devices": [
            {"midiID": "zz", "logo": "bad.png"},
            {"midiID": 5, "logo": "number.png"},
            "not an object",
            {"midiID": "0x0000002A", "logo": "ok.png"},
            {"midiID": "0x0000002A", "logo": "second.png"}]})");
    }
    DeviceInfo table(path, nullptr);
    EXPECT_EQ(QString("ok.png"), table.getDeviceLogo(0x2A));
    EXPECT_TRUE(table.getDeviceImage(0x2A).isNull());
    EXPECT_FALSE(table.isDeviceSupported(5));
}

} // namespace
