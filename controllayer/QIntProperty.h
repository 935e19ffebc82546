/*
 * Declares an integer property for use from C++ and QML, plus the command that makes its value
 * undoable. Writes from QML enter through setValue, while the command applies its values with
 * setValuePrivate, which must not push again. The display strings are looked up by value, so the
 * text can change with either of them.
 */
#pragma once

#include "QObjProperty.h"

#include <QStringList>

class NormalizationAlgorithmFactory;

// An integer with a range and optional texts per value (entry i for value i).
class QIntProperty : public QObjProperty
{
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(int defaultValue READ defaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(int minimum READ minimum WRITE setMinimum NOTIFY minimumChanged)
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum NOTIFY maximumChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY displayNameChanged)
    Q_PROPERTY(QStringList displayStrings READ displayStrings WRITE setDisplayStrings NOTIFY displayStringsChanged)
    Q_PROPERTY(QString string READ string NOTIFY stringChanged)

public:
    // Made this way, the property has no undo stack, the value 0 and the full range of int.
    explicit QIntProperty(QObject* parent = nullptr);
    QIntProperty(const QString& name, int value, int minimum, int maximum,
                 NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent);
    QIntProperty(const QString& name, int value, int minimum, int maximum, const QString& displayName,
                 NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent);
    // The two shorter constructors end here, with empty texts for what they leave out. The value
    // passed also becomes the default value.
    QIntProperty(const QString& name, int value, int minimum, int maximum, const QString& displayName,
                 const QStringList& displayStrings, NormalizationAlgorithmFactory* factory,
                 QUndoStack* undoStack, QObject* parent);

    int value() const;
    void setValue(int value);
    // Stores and announces without comparing and without the undo stack.
    void setValuePrivate(int value);

    int defaultValue() const;
    // Leaves the current value as it is.
    void setDefaultValue(int value);
    int minimum() const;
    void setMinimum(int minimum);
    int maximum() const;
    void setMaximum(int maximum);
    QString displayName() const;
    QStringList displayStrings() const;
    void setDisplayStrings(const QStringList& displayStrings);

    // The display string of the value, or the value in decimal without display strings.
    QString string() const;

signals:
    void valueChanged();
    void defaultValueChanged();
    void minimumChanged();
    void maximumChanged();
    void displayStringsChanged();
    void stringChanged();
    void displayNameChanged();

private:
    void connectSignals();

    int m_value = 0;
    int m_defaultValue = 0;
    int m_minimum = 0;
    int m_maximum = 0;
    // Set at construction only; there is no setter.
    QString m_displayName;
    QStringList m_displayStrings;
};

// id() stays at QUndoCommand's -1, which tells the stack not to merge, so successive changes of an
// integer remain separate undo steps.
class QIntPropertySetValueCommand : public QObjPropertyValueCommand<QIntProperty, int, &QIntProperty::setValuePrivate>
{
public:
    using QObjPropertyValueCommand::QObjPropertyValueCommand;
};
