#pragma once

#include "ControlLayer.h"
#include "Controller.h"

#include <QList>
#include <QPointer>

// A controller that records which property reached onPropertyChanged() and
// how often it was ticked.
class TestController : public Controller
{
    Q_OBJECT

public:
    TestController(const QString& name, ControlLayer* layer)
        : Controller(name, layer, layer->normalizationAlgorithmFactory(), layer->undoStack(), layer)
    {
        layer->registerController(this);
    }

    void onPropertyChanged() override
    {
        senders.append(sender());
    }

    void idle() override
    {
        ++ticks;
        Controller::idle();
    }

    QList<QObject*> senders;
    int ticks = 0;
};
