#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "support/QtTestApp.h"

namespace {

QStringList fixedResources()
{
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

TEST(ResourcesTest, EveryPictureOfTheDeviceTableIsBuiltIn)
{
    QFile file(":/supported_devices/supported_devices.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonArray rows = QJsonDocument::fromJson(file.readAll()).object().value("devices").toArray();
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

TEST(ResourcesTest, LicenceIsPlainTextParagraphs)
{
    QFile file(":/eula/EULA.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    for (char c : text)
        ASSERT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n');
    EXPECT_TRUE(text.contains("\n\n"));
}

} // namespace
