/*
 * Passes an undo stack's state and operations on to its own users. Five stack signals are relayed
 * without their arguments, and the getters then ask the stack for the current value. Calls check
 * the stack pointer first, so without a stack the operations do nothing.
 */
#include "UndoManager.h"

#include <QUndoStack>

UndoManager::UndoManager(QUndoStack* undoStack, QObject* parent)
    : QObject(parent)
    , m_undoStack(undoStack)
{
    // The stack cannot be set later, so there will be nothing to relay; connect would print a
    // warning for a null sender.
    if (!undoStack)
        return;
    connect(undoStack, &QUndoStack::canUndoChanged, this, &UndoManager::canUndoChanged);
    connect(undoStack, &QUndoStack::canRedoChanged, this, &UndoManager::canRedoChanged);
    connect(undoStack, &QUndoStack::cleanChanged, this, &UndoManager::isCleanChanged);
    connect(undoStack, &QUndoStack::undoTextChanged, this, &UndoManager::undoTextChanged);
    connect(undoStack, &QUndoStack::redoTextChanged, this, &UndoManager::redoTextChanged);
}

bool UndoManager::canUndo() const
{
    return m_undoStack && m_undoStack->canUndo();
}

bool UndoManager::canRedo() const
{
    return m_undoStack && m_undoStack->canRedo();
}

bool UndoManager::isClean() const
{
    // Without a stack there are no changes to lose, so this answers true where canUndo and canRedo
    // answer false.
    return !m_undoStack || m_undoStack->isClean();
}

QString UndoManager::undoText() const
{
    return m_undoStack ? m_undoStack->undoText() : QString();
}

QString UndoManager::redoText() const
{
    return m_undoStack ? m_undoStack->redoText() : QString();
}

void UndoManager::undo()
{
    if (m_undoStack)
        m_undoStack->undo();
}

void UndoManager::redo()
{
    if (m_undoStack)
        m_undoStack->redo();
}

void UndoManager::beginMacro()
{
    beginMacro(QString());
}

void UndoManager::beginMacro(const QString& text)
{
    if (m_undoStack)
        m_undoStack->beginMacro(text);
}

void UndoManager::endMacro()
{
    if (m_undoStack)
        m_undoStack->endMacro();
}
