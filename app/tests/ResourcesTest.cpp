/*
 * Checks that the files the program needs are compiled into it and have the form the screens
 * expect. Paths are gathered from fixed lists, from the text of the QML files and from the device
 * table, then looked up under the ":/" prefix, which Qt resolves inside the program and not on
 * disk. The lookup tests collect what is missing and fail once at the end, so a single run names
 * all the gaps.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include "support/QtTestApp.h"

namespace {

QStringList fixedResources()
{
    // Two single files, twelve fonts and thirteen pictures make 27 paths.
    QStringList paths = {":/eula/EULA.txt", ":/supported_devices/supported_devices.json"};
    for (const char* font : {"Black", "BlackItalic", "Bold", "BoldItalic", "Italic", "Light", "LightItalic",
                             "Medium", "MediumItalic", "Regular", "Thin", "ThinItalic"})
        paths << QString(":/fonts/Roboto-%1.ttf").arg(font);
    for (const char* picture : {"bg-login-page.png", "btn-more.png", "btn-less.png", "btn-scrollbar-more.png",
                                "btn-scrollbar-less.png", "icon-firmware.png", "icon-success.png",
                                "icon-failure.png", "logo-norvane.png", "readytorock.png",
                                "device-logo-no-device.png", "device-render-no-device.png",
                                "device-render-no-device-small.png"})
        paths << QString(":/images/") + picture;
    return paths;
}

TEST(ResourcesTest, EveryNamedResourceIsBuiltIn)
{
    QStringList missing;
    for (const QString& path : fixedResources())
        if (!QFile::exists(path))
            missing << path;
    EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
}

// The screens: every file the program loads, and every picture and screen
// file they name by a fixed path, is inside the resources.
TEST(ResourcesTest, EveryScreenAndWhatItNamesIsBuiltIn)
{
    QStringList missing;
    QStringList screens;
    for (const char* name :
         {"main.qml", "MainMenu.qml", "About.qml", "ColorScheme/ColorScheme.qml",
          "Styles/FirmwareUpdate/DefaultButtonStyle.qml", "Styles/FirmwareUpdate/MoreLessButtonStyle.qml",
          "Styles/FirmwareUpdate/UpdaterScrollViewStyle.qml", "Components/Login/Login.qml",
          "Components/Login/LoginDialog.qml", "Components/FirmwareUpdate/FirmwareUpdate.qml",
          "Components/FirmwareUpdate/FirmwareUpdateHeader.qml", "Components/FirmwareUpdate/FirmwareUpdateStackView.qml"})
        screens << QString(":/qml/") + name;
    // Only the base names are listed; StartPage becomes
    // :/qml/Components/FirmwareUpdate/Pages/StartPage.qml.
    for (const char* page :
         {"StartPage", "DeviceListDelegate", "ComponentDelegate", "UpdatesListPage", "SelectFileEntry",
          "UpdatesListDelegate", "ExpandableLabel", "UpdateConfirmPage", "EULAPage", "PreUpdatePage",
          "UpdateInProgressPage", "MultiLineText", "UpdateCompletedPage"})
        screens << QString(":/qml/Components/FirmwareUpdate/Pages/%1.qml").arg(page);
    // Group 1 takes a picture path after "qrc:", group 2 a quoted QML path that starts with
    // Components/ or Pages/. A name put together at run time does not match, so it is not checked
    // here.
    QRegularExpression named("qrc:(/images/[A-Za-z0-9_.-]+\\.png)|\"((?:Components|Pages)/[A-Za-z/]+\\.qml)\"");
    for (const QString& path : screens) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // A screen that cannot be opened is reported as missing, and there is no text to
            // search.
            missing << path;
            continue;
        }
        QString text = QString::fromUtf8(file.readAll());
        // Keeps the trailing slash, so ":/qml/main.qml" gives ":/qml/".
        QString folder = path.left(path.lastIndexOf('/') + 1);
        for (auto m = named.globalMatch(text); m.hasNext();) {
            auto match = m.next();
            // QML paths are relative to the file that names them, pictures are absolute. In
            // main.qml, "Components/Login/Login.qml" becomes ":/qml/Components/Login/Login.qml",
            // while "qrc:/images/btn-more.png" becomes ":/images/btn-more.png" in any file.
            QString target = match.captured(1).isEmpty() ? folder + match.captured(2) : ":" + match.captured(1);
            if (!QFile::exists(target))
                missing << target + " (named by " + path + ")";
        }
    }
    EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
}

TEST(ResourcesTest, EveryPictureOfTheDeviceTableIsBuiltIn)
{
    QFile file(":/supported_devices/supported_devices.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonArray rows = QJsonDocument::fromJson(file.readAll()).object().value("devices").toArray();
    // Broken JSON would give an empty array and the loop below would pass without checking
    // anything. The exact count prevents that, and has to change when a device is added.
    ASSERT_EQ(18, rows.size());
    QStringList missing;
    for (const QJsonValue& row : rows)
        for (const char* key : {"logo", "image", "smallImage"}) {
            QString path = ":/images/" + row.toObject().value(key).toString();
            if (!QFile::exists(path))
                missing << path;
        }
    EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
}

// The screens lay the pictures out at their own sizes.
TEST(ResourcesTest, EveryPictureHasItsSize)
{
    struct Case {
        QStringList names;
        QSize size;
    };
    // Logos share one size, so the names are enough. This list and the next differ: tx88 and
    // skylet-unknown have a logo but no render, and norvaneskylet has renders but no logo.
    const QStringList logos = {"calvex-30", "calvex-75", "calvex-150", "calvex-75-150", "calvex-rm90",
                               "calvex-vesk", "trevo3", "t3", "t3t", "t5", "t6", "quarion-control",
                               "quarion-floor", "quarion-rack", "pyrel-amp", "pyrel-floor", "skylet-unknown",
                               "tx88", "tx", "no-device"};
    const QStringList renders = {"calvex-30", "calvex-75", "calvex-150", "calvex-75-150", "calvex-rm90",
                                 "calvex-vesk", "trevo3", "t3", "t3t", "t5", "t6", "quarion-control",
                                 "quarion-floor", "quarion-rack", "norvaneskylet", "pyrel-amp", "pyrel-floor",
                                 "tx", "no-device"};
    QList<Case> cases = {
        {{"bg-login-page.png"}, {1028, 738}},
        {{"btn-more.png", "btn-less.png", "btn-scrollbar-more.png", "btn-scrollbar-less.png"}, {17, 8}},
        {{"icon-firmware.png"}, {33, 20}},
        {{"icon-success.png", "icon-failure.png"}, {40, 40}},
        {{"logo-norvane.png"}, {300, 61}},
        {{"readytorock.png"}, {36, 39}},
        {{"device-render-t3.png", "device-render-t3t.png"}, {256, 256}},
        {{"device-render-no-device.png"}, {618, 218}},
        {{"device-render-calvex-30-small.png"}, {89, 89}},
        {{"device-render-norvaneskylet-small.png"}, {39, 39}},
    };
    for (const QString& name : logos)
        cases.append({{"device-logo-" + name + ".png"}, {300, 40}});
    for (const QString& name : renders) {
        // These three renders have their own sizes in the list above: 256 by 256 for t3 and t3t,
        // 618 by 218 for no-device.
        if (name != "t3" && name != "t3t" && name != "no-device")
            cases.append({{"device-render-" + name + ".png"}, {512, 512}});
        // The small versions of these two are also listed above, at 89 and 39 pixels square.
        if (name != "calvex-30" && name != "norvaneskylet")
            cases.append({{"device-render-" + name + "-small.png"}, {86, 86}});
    }
    int pictures = 0;
    for (const Case& c : cases)
        for (const QString& name : c.names) {
            // A picture that is missing or cannot be decoded loads as a null image of size 0 by 0,
            // so it fails the size check under its own name.
            QImage image(":/images/" + name);
            EXPECT_EQ(c.size, image.size()) << name.toStdString();
            EXPECT_TRUE(image.hasAlphaChannel()) << name.toStdString();
            ++pictures;
        }
    // 15 single pictures, 20 logos, 16 large renders and 17 small ones. The total catches a name
    // dropped from the lists, which the loop alone would not notice.
    EXPECT_EQ(68, pictures);
}

TEST(ResourcesTest, LicenceIsPlainTextParagraphs)
{
    QFile file(":/eula/EULA.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    // Allows printable ASCII and line feeds only. Tabs and carriage returns fail, and so do the
    // bytes of UTF-8 sequences, whether char is signed (negative) or unsigned (0x80 and up).
    for (char c : text)
        ASSERT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n');
    // At least one blank line has to separate paragraphs. This also rejects an empty file, which
    // passes the loop above.
    EXPECT_TRUE(text.contains("\n\n"));
}

} // namespace
