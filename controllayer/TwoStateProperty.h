#pragma once

#include "QObjProperty.h"

#include <QStringList>

class NormalizationAlgorithmFactory;

// A boolean with a display name and a text per state (entry 0 for false, 1 for
// true). Screens also use it as a request that the controller lowers again.
class TwoStateProperty : public QObjProperty
{
    Q_OBJECT
    Q_PROPERTY(bool state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY displayNameChanged)
    Q_PROPERTY(QStringList displayStrings READ displayStrings WRITE setDisplayStrings NOTIFY displayStringsChanged)
    Q_PROPERTY(QString string READ string NOTIFY stringChanged)

public:
    explicit TwoStateProperty(QObject* parent = nullptr);
    TwoStateProperty(const QString& name, bool state, NormalizationAlgorithmFactory* factory, QUndoStack* undoStack,
                     QObject* parent);
    TwoStateProperty(const QString& name, const QString& displayName, const QStringList& displayStrings, bool state,
                     NormalizationAlgorithmFactory* factory, QUndoStack* undoStack, QObject* parent);

    bool state() const;
    void setState(bool state);
    void setStatePrivate(bool state);

    QString displayName() const;
    void setDisplayName(const QString& displayName);
    QStringList displayStrings() const;
    void setDisplayStrings(const QStringList& displayStrings);

    // The display string of the state; empty when there is none for it.
    QString string() const;

signals:
    void stateChanged();
    void displayNameChanged();
    void displayStringsChanged();
    void stringChanged();

private:
    void connectSignals();

    bool m_state = true;
    QString m_displayName;
    QStringList m_displayStrings;
};

class TwoStatePropertySetStateCommand : public QObjPropertyValueCommand<TwoStateProperty, bool, &TwoStateProperty::setStatePrivate>
{
public:
    using QObjPropertyValueCommand::QObjPropertyValueCommand;
};
