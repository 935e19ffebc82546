#pragma once

#include <QObject>
#include <QString>

class Controller;
class NormalizationAlgorithmFactory;
class QObjProperty;
class QTimer;
class QUndoStack;

// The top of the control layer: owns the controllers, the undo stack that
// their undoable properties share and the idle tick, resolves property paths
// such as "/Updates/Fetch", and registers the "ControlLayer" 1.0 QML module.
class ControlLayer : public QObject
{
    Q_OBJECT

public:
    // The idle tick's period and the number of undo steps the stack keeps.
    static constexpr int IdleInterval = 50;
    static constexpr int UndoLimit = 1000;

    ControlLayer(NormalizationAlgorithmFactory* factory, QObject* parent = nullptr);
    ~ControlLayer() override;

    QUndoStack* undoStack() const;
    NormalizationAlgorithmFactory* normalizationAlgorithmFactory() const;

    virtual void registerController(Controller* controller);
    void registerQmlTypes() const;

public slots:
    // The property at a path, or null; names are compared case-sensitively.
    QObjProperty* getProperty(const QString& path);

private slots:
    void onIdleTimeout();

private:
    NormalizationAlgorithmFactory* m_factory;
    QUndoStack* m_undoStack;
    QTimer* m_idleTimer;
};
