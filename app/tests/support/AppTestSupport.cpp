/*
 * Gives the application's tests a home folder of their own, a shared local web service, and
 * helpers for settings, canned replies, firmware archives and control layer properties. A global
 * test environment redirects the folders and starts the service before the first test runs, and
 * stops it after the last. Tests then call resetSettings() to point the settings at that service,
 * and use get, set and waitFor to work with properties by path.
 */
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>

#include "ControlLayer.h"
#include "QIntProperty.h"
#include "QRealProperty.h"
#include "QStringProperty.h"
#include "TwoStateProperty.h"
#include "QtTestApp.h"
#include "SimImageVersion.h"

namespace apptest {

namespace {

QTemporaryDir& home()
{
    static QTemporaryDir dir;
    return dir;
}

// Before any settings object exists: Qt reads the folders once per process.
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Checked first, so that the variables below never name a folder that could not be
        // created.
        ASSERT_TRUE(home().isValid());
        setenv("HOME", home().path().toUtf8().constData(), 1);
        setenv("XDG_CONFIG_HOME", home().filePath("config").toUtf8().constData(), 1);
        setenv("XDG_DATA_HOME", home().filePath("data").toUtf8().constData(), 1);
        unsetenv("NORVANE_CA_BUNDLE");
        unsetenv("NORVANE_SIMULATION");
        // The default QSettings constructor, used in resetSettings(), takes its location from
        // these names and the format.
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("Norvane Updater");
        QSettings::setDefaultFormat(QSettings::IniFormat);
        ASSERT_TRUE(service().start());
    }
    void TearDown() override { service().stop(); }
};

// The comma expression registers the environment during static initialisation, before the tests
// run, and GoogleTest then owns and deletes it.
const bool kRegistered = (::testing::AddGlobalTestEnvironment(new AppEnvironment), true);

} // namespace

NrTestWebService& service()
{
    (void)kRegistered;
    static NrTestWebService instance;
    return instance;
}

void resetSettings()
{
    QSettings settings;
    settings.clear();
    settings.setValue("WebService/Host", QString::fromStdString(service().host()));
    settings.setValue("WebService/ApiKey", "0123456789abcdef0123456789abcdef");
    settings.setValue("WebService/CaBundle", QString::fromStdString(service().caFile()));
    settings.setValue("WebService/SiteHost", "site.example");
    settings.sync();
    service().reset();
}

void envelope(const std::string& path, const std::string& dataJson, unsigned delayMs)
{
    // A failure here returns only from this helper; the calling test runs on.
    ASSERT_TRUE(service().setEnvelope("*", path, dataJson, delayMs));
}

int requestsTo(const std::string& path)
{
    // Counts exact path matches, whatever the request's method.
    int n = 0;
    for (const auto& r : service().requests())
        n += r.path == path;
    return n;
}

// Ids go in unquoted and nothing is escaped, so an id must be valid JSON by itself, such as 12. An
// empty vector gives {"releases":[]}.
std::string releases(const std::vector<std::pair<std::string, std::string>>& idAndVersion)
{
    std::string list;
    for (const auto& r : idAndVersion) {
        if (!list.empty())
            list += ",";
        list += "{\"id\":" + r.first + ",\"version\":\"" + r.second + "\",\"description\":\"Release " + r.second
            + "\",\"release_date\":\"2026-12-01\"}";
    }
    return "{\"releases\":[" + list + "]}";
}

// Fills the image with a repeatable pattern, 3, 10, 17 and so on, cut to 16 bits: word 9362 would
// be 65537 and becomes 1.
std::vector<uint16_t> calvexWords(size_t words, uint32_t version)
{
    std::vector<uint16_t> w(words);
    for (size_t i = 0; i < words; ++i)
        w[i] = static_cast<uint16_t>(i * 7 + 3);
    // With version 0, or an image too short to hold the tag, the plain pattern stays.
    if (version != 0 && words * 2 >= simimage::kVersionTagSize) {
        // The simulated unit runs as the version its image names.
        unsigned char tag[simimage::kVersionTagSize];
        // The tag replaces the first words, low byte first: bytes 0x12, 0x34 become 0x3412. Bytes
        // are read in pairs, so the tag size has to be even.
        simimage::versionTag(version, tag);
        for (size_t i = 0; i < sizeof(tag); i += 2)
            w[i / 2] = static_cast<uint16_t>(tag[i] | tag[i + 1] << 8);
    }
    return w;
}

Bytes calvexArchive(uint32_t midiId, size_t words, uint32_t version)
{
    IaImage image;
    // Fixed: the version argument reaches only the tag inside the words.
    image.version = 0x01000000;
    image.wordSize = 2;
    std::vector<uint16_t> w = calvexWords(words, version);
    image.words.assign(w.begin(), w.end());
    Bytes ia = buildImageArchive({IaNode{0, 0, {image}}});
    FlashArchiveLayout layout;
    layout.productId = midiId;
    // These 16 filler bytes put the image archive at offset 16, which the descriptor below must
    // repeat.
    layout.data = Bytes(16, 0xEE);
    layout.data.insert(layout.data.end(), ia.begin(), ia.end());
    layout.descriptors.push_back({1, 0x01000000, 16, static_cast<uint32_t>(ia.size())});
    return buildFlashArchive(layout);
}

// Returns a bool, int, normalised real or string, depending on the property's class. An unknown
// path records a failure and gives an invalid QVariant.
QVariant get(ControlLayer* layer, const char* path)
{
    QObjProperty* p = layer->getProperty(path);
    if (auto* two = qobject_cast<TwoStateProperty*>(p))
        return two->state();
    if (auto* number = qobject_cast<QIntProperty*>(p))
        return number->value();
    if (auto* real = qobject_cast<QRealProperty*>(p))
        return real->normalizedValue();
    if (auto* text = qobject_cast<QStringProperty*>(p))
        return text->string();
    ADD_FAILURE() << "no property " << path;
    return QVariant();
}

// Handles no QRealProperty, unlike get(): such a path ends in the failure branch.
void set(ControlLayer* layer, const char* path, const QVariant& value)
{
    QObjProperty* p = layer->getProperty(path);
    if (auto* two = qobject_cast<TwoStateProperty*>(p))
        two->setState(value.toBool());
    else if (auto* number = qobject_cast<QIntProperty*>(p))
        number->setValue(value.toInt());
    else if (auto* text = qobject_cast<QStringProperty*>(p))
        text->setString(value.toString());
    else
        ADD_FAILURE() << "no property " << path;
}

bool waitFor(ControlLayer* layer, const char* path, const QVariant& value, int ms)
{
    // The property is looked up again at each poll, so a wrong path adds a failure each time.
    return processEventsUntil([&] { return get(layer, path) == value; }, ms);
}

} // namespace apptest
