#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QStringList>

// Records, in order, the name of every signal an object emits (QObject's own
// signals left out), so a test can compare the whole sequence.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(QObject* watched)
    {
        const QMetaObject* meta = watched->metaObject();
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal)
                connect(watched, method, this, slot);
        }
    }

    QStringList takeAll()
    {
        QStringList result = names;
        names.clear();
        return result;
    }

    QStringList names;

public slots:
    void record()
    {
        names.append(QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()));
    }
};
