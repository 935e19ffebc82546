#pragma once

#include "Controller.h"
#include "QIntProperty.h"
#include "QRealProperty.h"

#include <QObject>
#include <QVariantList>

class ControlLayer;
class NormalizationAlgorithmFactory;
class QQuickItem;

// Members some value controls use that the control layer's kinds lack: step
// operations, the flags word, the available-entries bitset and, on integers,
// the acting flag. The program has none of them; this host adds them.
class TestRealProperty : public QRealProperty
{
    Q_OBJECT
    Q_PROPERTY(int flags MEMBER m_flags NOTIFY flagsChanged)

public:
    using QRealProperty::QRealProperty;
    // One step is a hundredth of the range.
    Q_INVOKABLE void increase(int count = 1) { setNormalizedValue(normalizedValue() + 0.01 * count); }
    Q_INVOKABLE void decrease(int count = 1) { setNormalizedValue(normalizedValue() - 0.01 * count); }

signals:
    void flagsChanged();

private:
    int m_flags = 0;
};

class TestIntProperty : public QIntProperty
{
    Q_OBJECT
    Q_PROPERTY(int flags MEMBER m_flags NOTIFY flagsChanged)
    Q_PROPERTY(bool acting MEMBER m_acting NOTIFY actingChanged)
    Q_PROPERTY(QVariantList bitset MEMBER m_bitset NOTIFY bitsetChanged)

public:
    using QIntProperty::QIntProperty;
    Q_INVOKABLE void increase(int count = 1) { setValue(qMin(maximum(), value() + count)); }
    Q_INVOKABLE void decrease(int count = 1) { setValue(qMax(minimum(), value() - count)); }

signals:
    void flagsChanged();
    void actingChanged();
    void bitsetChanged();

private:
    int m_flags = 0;
    bool m_acting = false;
    QVariantList m_bitset;
};

// The controller behind the tests' properties; it counts the changes it hears.
class TestController : public Controller
{
    Q_OBJECT
    Q_PROPERTY(int changes MEMBER m_changes NOTIFY changesChanged)

public:
    using Controller::Controller;

public slots:
    void onPropertyChanged() override
    {
        ++m_changes;
        emit changesChanged();
    }

signals:
    void changesChanged();

private:
    int m_changes = 0;
};

// Published to the tests as "Host": makes properties the way the program's
// controllers do (through a controller, real ones undoable) and sends the
// pointer events QtTest cannot.
class ControlsTestHost : public QObject
{
    Q_OBJECT

public:
    ControlsTestHost(ControlLayer* layer, NormalizationAlgorithmFactory* factory, QObject* parent);

    Q_INVOKABLE QObject* controller() const { return m_controller; }
    Q_INVOKABLE QObject* twoState(const QString& name, bool state);
    Q_INVOKABLE QObject* string(const QString& name, const QString& text);
    Q_INVOKABLE QObject* integer(const QString& name, int value, int minimum, int maximum,
                                 const QStringList& displayStrings);
    Q_INVOKABLE QObject* real(const QString& name, double value, double minimum, double maximum);
    // A move with the buttons and modifiers given (QtTest's moves carry no modifiers).
    Q_INVOKABLE void mouseMove(QQuickItem* item, double x, double y, int buttons, int modifiers);
    Q_INVOKABLE int undoCount() const;
    // Where a test keeps the screenshot of what it checked (the build folder).
    Q_INVOKABLE QString artifactPath(const QString& fileName) const;
    // The font size the sliders' entries ask the scene for.
    Q_INVOKABLE double getDpiIndependentFontSize(double points) const { return points; }

private:
    ControlLayer* m_layer;
    TestController* m_controller;
};
