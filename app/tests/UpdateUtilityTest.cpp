/*
 * Checks two helpers of the Qt front end: the registration that makes the program's types known to
 * QML without letting QML create them, and the display scale factor when there is no screen.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "UpdateUtility.h"
#include "support/QtTestApp.h"

namespace {

TEST(UpdateUtilityTest, ProgramTypesCannotBeCreatedFromQml)
{
    UpdateUtility::qmlRegisterTypes();
    QQmlEngine engine;
    for (const char* type : {"Device", "DeviceComponent", "FirmwareUpdatesModel", "UpdateUtility"}) {
        SCOPED_TRACE(type);
        QQmlComponent component(&engine);
        // Each type becomes a tiny document such as "Device {}". The error text is compared too,
        // since a failed import would also be an error.
        component.setData(QString("import QtQml 2.15\nimport UpdateUtility 1.0\n%1 {}\n").arg(type).toUtf8(),
                          QUrl("qrc:/test.qml"));
        EXPECT_TRUE(component.isError());
        QString errors = component.errorString();
        EXPECT_TRUE(errors.contains(QString("%1 object can not be instantiated from Qml").arg(type)))
            << errors.toStdString();
    }
    EXPECT_NE(0, QMetaType::type("DEVHANDLE"));
    EXPECT_NE(0, QMetaType::type("COMPHANDLE"));
    EXPECT_NE(0, QMetaType::type("QMap<QString,QString>"));
}

TEST(UpdateUtilityTest, NoScreenScalesByOne)
{
    // A core application has no screen at all.
    EXPECT_DOUBLE_EQ(1.0, getDPIScaleFactor());
}

} // namespace
