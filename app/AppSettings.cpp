/*
 * Reads the program's settings afresh on each call and checks them before use, so a bad or missing
 * entry gives a default or an empty value instead of an error.
 */
#include "AppSettings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>

namespace AppSettings {

void useIniFormat()
{
    // QSettings objects made without arguments find their file through these two names, so this
    // must run before the first of them.
    QCoreApplication::setOrganizationName(kOrganization);
    QCoreApplication::setApplicationName(kApplication);
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

namespace {

QString text(const char* key, const QString& fallback = QString())
{
    QSettings settings;
    QString value = settings.value(key).toString().trimmed();
    return value.isEmpty() ? fallback : value;
}

// A host name with an optional port, nothing that could change the address's
// path or credentials.
QString hostOr(const char* key, const char* fallback)
{
    // "host:8443" and "[::1]:8443" pass; "host/path" and "user@host" do not and give the fallback.
    static const QRegularExpression valid("^[A-Za-z0-9.-]+(:[0-9]{1,5})?$|^\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?$");
    QString host = text(key);
    return valid.match(host).hasMatch() ? host : QString(fallback);
}

} // namespace

QString serviceHost()
{
    return hostOr("WebService/Host", kDefaultServiceHost);
}

QString apiKey()
{
    static const QRegularExpression valid("^[0-9a-f]{32}$");
    QString key = text("WebService/ApiKey");
    return valid.match(key).hasMatch() ? key : QString();
}

int logLevel()
{
    bool ok = false;
    int level = text("WebService/LogLevel").toInt(&ok);
    // "3" gives 3, while "-2", "abc" and a missing entry give 0.
    return ok && level > 0 ? level : 0;
}

QString caBundle()
{
    QString bundle = text("WebService/CaBundle");
    if (bundle.isEmpty())
        bundle = qEnvironmentVariable("NORVANE_CA_BUNDLE");
    return bundle;
}

QString siteHost()
{
    return hostOr("WebService/SiteHost", kDefaultSiteHost);
}

} // namespace AppSettings
