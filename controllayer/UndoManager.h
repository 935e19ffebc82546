/*
 * Declares the object through which QML watches and drives an undo stack. Its properties are
 * read-only; the state changes through the slots, or through pushes made on the stack elsewhere,
 * and the notify signals report it.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QUndoStack;

// An undo stack's state and operations, for QML.
class UndoManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canUndo READ canUndo NOTIFY canUndoChanged)
    Q_PROPERTY(bool canRedo READ canRedo NOTIFY canRedoChanged)
    Q_PROPERTY(bool isClean READ isClean NOTIFY isCleanChanged)
    Q_PROPERTY(QString undoText READ undoText NOTIFY undoTextChanged)
    Q_PROPERTY(QString redoText READ redoText NOTIFY redoTextChanged)

public:
    // The stack may be null and has to be deleted by its own owner.
    explicit UndoManager(QUndoStack* undoStack, QObject* parent = nullptr);

    bool canUndo() const;
    bool canRedo() const;
    bool isClean() const;
    QString undoText() const;
    QString redoText() const;

signals:
    void canUndoChanged();
    void canRedoChanged();
    void isCleanChanged();
    void undoTextChanged();
    void redoTextChanged();

public slots:
    void undo();
    void redo();
    void beginMacro();
    void beginMacro(const QString& text);
    // Must match an earlier beginMacro. Pairs may nest, and canUndo and canRedo stay false until
    // the outermost one is closed.
    void endMacro();

private:
    // Not owned; a stack that is gone answers as an empty one.
    QPointer<QUndoStack> m_undoStack;
};
