#pragma once

// The application object every Qt test needs, made once before the tests run.

#include <functional>

#include <QString>
#include <QStringList>

// Debug and warning texts written through Qt's message handler while a
// capture is alive.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    QStringList messages() const;
};

// Runs the event loop until the predicate holds or the time is up.
bool processEventsUntil(const std::function<bool()>& done, int ms = 5000);
