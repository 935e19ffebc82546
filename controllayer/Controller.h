#pragma once

#include "QObjProperty.h"

#include <QObject>
#include <QString>

class ControlLayer;
class NormalizationAlgorithmFactory;

namespace ControllerDetail {
// Texts given as character arrays reach the property kinds as QString (UTF-8).
inline QString argument(const char* text)
{
    return QString::fromUtf8(text);
}
template <typename A>
const A& argument(const A& value)
{
    return value;
}
} // namespace ControllerDetail

// A named group of properties. It owns the properties it creates and hears
// every value change of them in onPropertyChanged(), telling them apart by sender().
class Controller : public QObject
{
    Q_OBJECT

public:
    Controller(const QString& name, ControlLayer* layer, NormalizationAlgorithmFactory* factory,
               QUndoStack* undoStack, QObject* parent);
    ~Controller() override;

    ControlLayer* controlLayer() const;
    NormalizationAlgorithmFactory* normalizationAlgorithmFactory() const;
    QUndoStack* undoStack() const;

    // Makes this controller the parent of another one.
    void registerController(Controller* controller);
    void destroyProperty(QObjProperty* property);

    template <typename T, typename... Args>
    T* createNonUndoableProperty(const QString& name, const Args&... args)
    {
        return connectProperty(new T(name, ControllerDetail::argument(args)..., m_factory,
                                     static_cast<QUndoStack*>(nullptr), this));
    }

    template <typename T, typename... Args>
    T* createUndoableProperty(const QString& name, const Args&... args)
    {
        return connectProperty(new T(name, ControllerDetail::argument(args)..., m_factory, undoStack(), this));
    }

public slots:
    virtual void onPropertyChanged() = 0;
    virtual void idle();

private:
    template <typename T>
    T* connectProperty(T* property)
    {
        // The property stays our child even when the connection fails.
        if (!connect(property, &QObjProperty::changed, this, &Controller::onPropertyChanged))
            return nullptr;
        return property;
    }

    ControlLayer* m_layer;
    NormalizationAlgorithmFactory* m_factory;
    QPointer<QUndoStack> m_undoStack;
};
