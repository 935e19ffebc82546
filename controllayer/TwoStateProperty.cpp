/*
 * Keeps a boolean and picks the text to show from it. When setState changes the flag, the write
 * ends in setStatePrivate, by way of an undo command if there is a stack, and stateChanged then
 * sets off changed and stringChanged. The display name and display strings are set directly, with
 * no undo step.
 */
#include "TwoStateProperty.h"

TwoStateProperty::TwoStateProperty(QObject* parent)
    : QObjProperty(parent)
{
    connectSignals();
}

// Uses the name as display name too and supplies one null string per state. The signals are
// connected by the constructor it delegates to; a second connectSignals here would double them.
TwoStateProperty::TwoStateProperty(const QString& name, bool state, NormalizationAlgorithmFactory* factory,
                                   QUndoStack* undoStack, QObject* parent)
    : TwoStateProperty(name, name, QStringList{QString(), QString()}, state, factory, undoStack, parent)
{
}

TwoStateProperty::TwoStateProperty(const QString& name, const QString& displayName,
                                   const QStringList& displayStrings, bool state, NormalizationAlgorithmFactory*,
                                   QUndoStack* undoStack, QObject* parent)
    : QObjProperty(name, undoStack, parent)
    , m_state(state)
    , m_displayName(displayName)
    , m_displayStrings(displayStrings)
{
    connectSignals();
}

void TwoStateProperty::connectSignals()
{
    // Connected before stringChanged, so changed goes out first. The new state is already stored
    // by then.
    connect(this, &TwoStateProperty::stateChanged, this, &QObjProperty::changed);
    connect(this, &TwoStateProperty::stateChanged, this, &TwoStateProperty::stringChanged);
}

bool TwoStateProperty::state() const
{
    return m_state;
}

void TwoStateProperty::setState(bool state)
{
    if (state == m_state)
        return;
    if (QUndoStack* stack = undoStack())
        stack->push(new TwoStatePropertySetStateCommand(this, m_state, state));
    else
        setStatePrivate(state);
}

void TwoStateProperty::setStatePrivate(bool state)
{
    m_state = state;
    emit stateChanged();
}

QString TwoStateProperty::displayName() const
{
    return m_displayName;
}

void TwoStateProperty::setDisplayName(const QString& displayName)
{
    if (displayName == m_displayName)
        return;
    m_displayName = displayName;
    emit displayNameChanged();
}

QStringList TwoStateProperty::displayStrings() const
{
    return m_displayStrings;
}

void TwoStateProperty::setDisplayStrings(const QStringList& displayStrings)
{
    if (displayStrings == m_displayStrings)
        return;
    m_displayStrings = displayStrings;
    emit displayStringsChanged();
}

QString TwoStateProperty::string() const
{
    // Uses value() because setDisplayStrings accepts a list of any length: with one entry, the
    // true state asks for index 1 and gets an empty text.
    return m_displayStrings.value(m_state ? 1 : 0);
}
