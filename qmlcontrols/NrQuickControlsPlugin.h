#pragma once

#include <QQmlExtensionPlugin>

// The entry point of the NrQmlControls module: the native items and the QML
// controls compiled into the library's resources.
class NrQuickControlsPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "NrQmlControls.QmlControls")

public:
    void registerTypes(const char* uri) override;
    void initializeEngine(QQmlEngine* engine, const char* uri) override;

    struct QmlType
    {
        const char* name;
        int major;
        int minor;
    };
    // The module's QML types, each a file named after it in the resources.
    static const QmlType types[];
    static const int typeCount;
};
