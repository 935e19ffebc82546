#pragma once

// The program's own settings in the user's INI file
// ($XDG_CONFIG_HOME/Norvane/Norvane Updater.ini). Nothing secret is kept here:
// the API key is the application's, passwords live in the credential store.

#include <QString>

namespace AppSettings {

constexpr const char* kOrganization = "Norvane";
constexpr const char* kApplication = "Norvane Updater";
constexpr const char* kDefaultServiceHost = "www.norvane.com";
constexpr const char* kDefaultSiteHost = "www.norvane.com";

// Names the organisation and application and makes INI the format of every
// settings object made afterwards.
void useIniFormat();

QString serviceHost(); // "WebService/Host", may carry ":port"
QString apiKey();      // "WebService/ApiKey", 32 lower-case hex digits or empty
int logLevel();        // "WebService/LogLevel"
QString caBundle();    // "WebService/CaBundle", else $NORVANE_CA_BUNDLE, else empty
QString siteHost();    // "WebService/SiteHost"

} // namespace AppSettings
