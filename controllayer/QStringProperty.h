/*
 * Declares a text property whose text is writable from QML while the editable flag and maximum
 * length are read-only there, and the command that makes a text write undoable. Whether equal text
 * counts as a change is chosen at construction and has no setter.
 */
#pragma once

#include "QObjProperty.h"

class NormalizationAlgorithmFactory;

// A text with an editable flag and the longest text its editor should accept.
class QStringProperty : public QObjProperty
{
    Q_OBJECT
    Q_PROPERTY(QString string READ string WRITE setString NOTIFY stringChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY editableChanged)
    Q_PROPERTY(int maximumLength READ maximumLength NOTIFY maximumLengthChanged)

public:
    enum Constants
    {
        DefaultMaximumLength = 32767
    };
    // Makes the constant readable in QML as QStringProperty.DefaultMaximumLength.
    Q_ENUM(Constants)

    explicit QStringProperty(QObject* parent = nullptr);
    QStringProperty(const QString& name, const QString& string, bool editable, int maximumLength,
                    NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent);
    // With notifyWhenEqual, setting the current text still counts as a change.
    QStringProperty(const QString& name, const QString& string, bool editable, int maximumLength,
                    bool notifyWhenEqual, NormalizationAlgorithmFactory* factory, QUndoStack* undoStack,
                    QObject* parent);

    QString string() const;
    void setString(const QString& string);
    // Stores and signals even for equal text, since the comparison is left to setString. It is
    // public so that the command below can name it as a template argument.
    void setStringPrivate(const QString& string);

    bool editable() const;
    void setEditable(bool editable);
    int maximumLength() const;
    void setMaximumLength(int maximumLength);
    bool notifyWhenEqual() const;

signals:
    void stringChanged();
    void editableChanged();
    void maximumLengthChanged();

private:
    QString m_string;
    bool m_editable = false;
    // Stays 0 after the constructor that takes only a parent; DefaultMaximumLength applies where a
    // caller passes it.
    int m_maximumLength = 0;
    bool m_notifyWhenEqual = false;
};

class QStringPropertySetStringCommand : public QObjPropertyValueCommand<QStringProperty, QString, &QStringProperty::setStringPrivate>
{
public:
    using QObjPropertyValueCommand::QObjPropertyValueCommand;
};
