#pragma once

// What every web-client test shares: the local HTTPS service, started once
// per test program, and a fixture that initialises the client against it.

#include "KvWeb.h"
#include "NrTestWebService.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/utsname.h>
#include <utility>
#include <vector>

namespace kvwebtest {

// A dummy key of the right form; no real key is ever committed.
constexpr char kApiKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kAppName[] = "Norvane Updater";
constexpr char kAppVersion[] = "1.09";
// "appname=Norvane%20Updater&appver=1.09" as the envelope sends it.
constexpr char kAppPairs[] = "appname=Norvane%20Updater&appver=1.09";

inline NrTestWebService& service()
{
    static NrTestWebService instance;
    return instance;
}

class ServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        unsetenv("NORVANE_CA_BUNDLE");
        service().start();
    }
    void TearDown() override { service().stop(); }
};

inline ::testing::Environment* const gServiceEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

inline std::string rest(const std::string& method)
{
    return "/api/rest/v1/" + method;
}

inline std::string text(const NrBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(buffer.size()));
}

inline std::map<std::string, std::string> pairMap(const std::string& encoded)
{
    std::map<std::string, std::string> result;
    for (const auto& p : NrTestWebService::Request::pairs(encoded))
        result[p.first] = p.second;
    return result;
}

// The reply envelope with the given JSON texts (empty: member left out).
inline std::string envelope(const std::string& status, const std::string& code, const std::string& string,
                            const std::string& data)
{
    std::string inner;
    auto add = [&inner](const char* key, const std::string& json) {
        if (json.empty())
            return;
        if (!inner.empty())
            inner += ",";
        inner += std::string("\"") + key + "\":" + json;
    };
    add("status", status);
    add("code", code);
    add("string", string);
    add("data", data);
    return "{\"result\":{" + inner + "}}";
}

// The OS part of the User-Agent and of "osver", as the test sees uname.
inline std::pair<std::string, std::string> osNameAndVersion()
{
    utsname info{};
    uname(&info);
    int major = 0;
    int minor = 0;
    std::sscanf(info.release, "%d.%d", &major, &minor);
    return {info.sysname, std::to_string(major) + "." + std::to_string(minor)};
}

// Everything written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        fFile = std::tmpfile();
        fSaved = dup(2);
        dup2(fileno(fFile), 2);
    }
    ~StderrCapture() { finish(); }
    std::string finish()
    {
        if (fSaved >= 0) {
            std::fflush(stderr);
            dup2(fSaved, 2);
            close(fSaved);
            fSaved = -1;
            std::rewind(fFile);
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, fFile)) > 0)
                fText.append(chunk, n);
            std::fclose(fFile);
        }
        return fText;
    }

private:
    FILE* fFile = nullptr;
    int fSaved = -1;
    std::string fText;
};

class KvWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service().running()) << "the local web service did not start";
        ASSERT_TRUE(service().reset());
        KvWeb::initialize(kAppName, kAppVersion, kApiKey, service().host().c_str(), "varadovezaz.ive", logLevel(),
                          service().caFile().c_str());
        web = KvWeb::sharedInstance();
    }
    void TearDown() override { KvWeb::terminate(); }
    virtual int logLevel() const { return 0; }

    std::vector<NrTestWebService::Request> requests() { return service().requests(); }
    // The one request the service saw since the last clear.
    NrTestWebService::Request onlyRequest()
    {
        auto all = service().requests();
        EXPECT_EQ(all.size(), 1u);
        service().clearRequests();
        return all.empty() ? NrTestWebService::Request() : all.front();
    }
    void reply(const std::string& method, const std::string& path, const std::string& json, int status = 200)
    {
        NrTestWebService::Reply r;
        r.json = json;
        r.status = status;
        ASSERT_TRUE(service().setReply(method, path, r));
    }
    void replyData(const std::string& method, const std::string& path, const std::string& data)
    {
        reply(method, path, envelope("\"OK\"", "", "", data));
    }
    // Signs in with the given token and forgets the request.
    void signIn(const std::string& token)
    {
        replyData("POST", rest("login"), "{\"token\":\"" + token + "\"}");
        ASSERT_TRUE(web->login("someone", "secret"));
        service().clearRequests();
    }
    // A failure that sends nothing, to see what later calls leave in place.
    void presetError() { web->createUser("u", "e", "a", "b", false); }

    KvWeb::Ref web;
};

} // namespace kvwebtest
