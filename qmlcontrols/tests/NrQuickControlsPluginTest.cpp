/*
 * Checks the QML module by creating its types through a real import, and by reading its static
 * type table and the plug-in file's metadata. create compiles a small document around one type and
 * hands back the object together with the error text, so a failure can be explained. Tests that
 * import call registerControlLayer first and then add the build folder to the engine's import
 * path, without which the module is not found.
 */
#include "NrQuickControlsPlugin.h"
#include "QmlTestSupport.h"

#include "ControlLayer.h"
#include "NormalizationAlgorithm.h"

#include <QJsonObject>
#include <QPluginLoader>
#include <QQmlComponent>
#include <QQmlEngine>
#include <gtest/gtest.h>
#include <memory>

namespace {

const char* const nativeTypes[] = {"InverseMouseArea", "DragArea", "DropArea", "DragHandler",
                                   "NrDoubleValidator"};
const char* const typeWithoutFile = "ModelSelectionScrollViewStyle";

// The program registers the control layer's module; so does this host.
void registerControlLayer()
{
    // Built once per process, however many tests call this. The factory comes first because the
    // layer takes its address; statics are destroyed in reverse order, so the factory outlives the
    // layer.
    static NormalizationAlgorithmFactory factory;
    static ControlLayer layer(&factory);
    Q_UNUSED(layer)
}

struct Created
{
    // Must be destroyed before the engine it was created in; callers get this by declaring the
    // engine first.
    std::unique_ptr<QObject> object;
    QString errors;
};

Created create(QQmlEngine& engine, const QByteArray& import, const QString& type)
{
    QQmlComponent component(&engine);
    const QByteArray qml = "import QtQuick 2.4\n" + import + "\nItem { " + type.toUtf8() + " {} }\n";
    // The URL names the document in error messages and serves as the base for relative names; no
    // such file needs to exist.
    component.setData(qml, QUrl(QStringLiteral("file:///types/%1.qml").arg(type)));
    Created result;
    result.object.reset(component.create());
    for (const QQmlError& e : component.errors())
        result.errors += e.toString() + QLatin1Char('\n');
    return result;
}

QStringList allTypeNames()
{
    QStringList names;
    for (const char* n : nativeTypes)
        names << QLatin1String(n);
    for (int i = 0; i < NrQuickControlsPlugin::typeCount; ++i)
        names << QLatin1String(NrQuickControlsPlugin::types[i].name);
    return names;
}

} // namespace

TEST(NrQuickControlsPluginTest, TypeTableHoldsTheModulesFortySevenTypesAtVersionOneZero)
{
    // Fatal on a mismatch, since the fixed indexes up to 46 below would otherwise read past a
    // shorter table.
    ASSERT_EQ(NrQuickControlsPlugin::typeCount, 47);
    EXPECT_STREQ(NrQuickControlsPlugin::types[0].name, "NrBusyIndicator");
    EXPECT_STREQ(NrQuickControlsPlugin::types[41].name, typeWithoutFile);
    EXPECT_STREQ(NrQuickControlsPlugin::types[46].name, "NrFocusScope");
    for (int i = 0; i < NrQuickControlsPlugin::typeCount; ++i) {
        EXPECT_EQ(NrQuickControlsPlugin::types[i].major, 1) << NrQuickControlsPlugin::types[i].name;
        EXPECT_EQ(NrQuickControlsPlugin::types[i].minor, 0) << NrQuickControlsPlugin::types[i].name;
    }
}

TEST(NrQuickControlsPluginTest, EveryNameCreatesAtOneZeroButTheOneWithoutAFile)
{
    registerControlLayer();
    QQmlEngine engine;
    addPluginImportPath(&engine);
    for (const QString& name : allTypeNames()) {
        const Created c = create(engine, "import NrQmlControls 1.0", name);
        if (name == QLatin1String(typeWithoutFile)) {
            EXPECT_FALSE(c.object) << "a type without a file must not create";
            // The error has to name the absent file, which shows that the type itself is known and
            // just its file is lacking.
            EXPECT_TRUE(c.errors.contains(QLatin1String("ModelSelectionScrollViewStyle.qml")))
                << c.errors.toStdString();
            continue;
        }
        EXPECT_TRUE(c.object) << name.toStdString() << ": " << c.errors.toStdString();
    }
    // A later minor version of the module does not exist: every type is 1.0.
    const Created later = create(engine, "import NrQmlControls 1.1", QStringLiteral("NrButton"));
    EXPECT_FALSE(later.object);
    EXPECT_TRUE(later.errors.contains(QLatin1String("1.1"))) << later.errors.toStdString();
}

TEST(NrQuickControlsPluginTest, EachEngineGetsTheTypesAndItsOwnQrcImportPath)
{
    registerControlLayer();
    // Type registration is process-wide but an import path belongs to one engine, so the second
    // round catches set-up that runs just once. The path must be absent before the first import
    // and present after it.
    for (int round = 0; round < 2; ++round) {
        QQmlEngine engine;
        addPluginImportPath(&engine);
        EXPECT_FALSE(engine.importPathList().contains(QStringLiteral("qrc:/")));
        const Created c = create(engine, "import NrQmlControls 1.0", QStringLiteral("InverseMouseArea"));
        ASSERT_TRUE(c.object) << c.errors.toStdString();
        EXPECT_TRUE(engine.importPathList().contains(QStringLiteral("qrc:/"))) << "engine " << round;
        EXPECT_TRUE(create(engine, "import NrQmlControls 1.0", QStringLiteral("NrFocusScope")).object);
    }
}

TEST(NrQuickControlsPluginTest, MetadataCarriesTheInterfaceIdentifier)
{
    QPluginLoader loader(QStringLiteral(NR_QML_IMPORT_DIR "/NrQmlControls/libnrqmlcontrols.so"));
    // Reading the metadata does not require the library to be loaded.
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("NrQmlControls.QmlControls"));
    EXPECT_EQ(meta.value(QStringLiteral("className")).toString(), QStringLiteral("NrQuickControlsPlugin"));
    EXPECT_FALSE(meta.value(QStringLiteral("debug")).toBool());
    EXPECT_TRUE(meta.value(QStringLiteral("MetaData")).toObject().isEmpty());
}
