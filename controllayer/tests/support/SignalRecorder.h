#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <memory>

// Records, in the order QML sees them, the name of every signal an object
// emits (QObject's own signals left out). QML handlers run when a signal
// starts, before the signal's C++ receivers, so a signal shows before those it
// is chained to. enabledChanged is left out too: Connections has a signal of
// that name itself (watch it with QSignalSpy).
class SignalRecorder
{
public:
    explicit SignalRecorder(QObject* watched)
    {
        engine.rootContext()->setContextProperty("watched", watched);
        QByteArray qml = "import QtQml 2.15\nQtObject {\n property var log: []\n"
                         " property var watch: Connections {\n  target: watched\n";
        const QMetaObject* meta = watched->metaObject();
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal || method.name() == "enabledChanged")
                continue;
            QByteArray handler = method.name();
            handler[0] = QChar::toUpper(uint(handler[0]));
            qml += "  function on" + handler + "() { log = log.concat([\"" + method.name() + "\"]) }\n";
        }
        qml += " }\n}\n";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl());
        root.reset(component.create());
        if (!root)
            qFatal("%s", qPrintable(component.errorString()));
    }

    QStringList takeAll()
    {
        const QStringList names = root->property("log").toStringList();
        root->setProperty("log", QVariantList());
        return names;
    }

private:
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
};
