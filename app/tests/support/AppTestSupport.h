#pragma once

// What the controller tests share: a private settings folder, the local HTTPS
// web service, a simulated bus behind the shared device library, archives for
// the simulated units, and property access by path.

#include <QString>
#include <QVariant>

#include <memory>
#include <string>
#include <vector>

#include "NrTestWebService.h"
#include "SimBus.h"
#include "UpdateTestSupport.h"

class ControlLayer;
class QObjProperty;

namespace apptest {

NrTestWebService& service();

// Points the program's settings at the local service (host, dummy key, CA)
// and forgets everything else, including a remembered user.
void resetSettings();

// The service's reply envelope around a data JSON text, status "OK".
void envelope(const std::string& path, const std::string& dataJson, unsigned delayMs = 0);
// How many requests the service has had for this path (any method).
int requestsTo(const std::string& path);
// A release list of these {id, version} pairs, with a description each.
std::string releases(const std::vector<std::pair<std::string, std::string>>& idAndVersion);

// A flash archive of one image for a simulated Calvex unit.
// version: the version integer the image names to the simulated unit (0: none).
Bytes calvexArchive(uint32_t midiId, size_t words, uint32_t version = 0);
std::vector<uint16_t> calvexWords(size_t words, uint32_t version = 0);

// Reads and writes a property by path.
QVariant get(ControlLayer* layer, const char* path);
void set(ControlLayer* layer, const char* path, const QVariant& value);

// Runs the event loop until the property reads the value.
bool waitFor(ControlLayer* layer, const char* path, const QVariant& value, int ms = 15000);

} // namespace apptest
