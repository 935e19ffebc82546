// The demo's web service, with the routes make_demo.py writes for
// scripts/run.sh --demo: the updater's own version check and a unit's
// firmware check name the same MIDI id and are told apart by product.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "CredentialStore.h"
#include "KvWeb.h"
#include "NormalizationAlgorithm.h"
#include "NrDeviceLib.h"
#include "NrVariant.h"
#include "UpdateUtility.h"
#include "support/AppTestSupport.h"
#include "support/QtTestApp.h"

using namespace apptest;

namespace {

const std::string kDemo = NR_TEST_SOURCE_DIR "/../demo";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DemoService, TheUpdatersOwnCheckFindsNoNewerVersionWhileTheT5FindsItsRelease)
{
    char folder[] = "/tmp/norvane-demo-service.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string out = folder;
    resetSettings();
    const std::string command = "python3 '" + kDemo + "/make_demo.py' '" + out + "' "
        + std::to_string(service().port()) + " '" NR_MAKE_DEMO_ARCHIVE "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    ASSERT_TRUE(service().setRoutes(readFile(out + "/routes.json")));

    SimBus bus;
    NrDeviceLib::CreateDeviceLibOnBackend(&bus);
    NormalizationAlgorithmFactory factory;
    {
        UpdateUtilityControlLayer layer(&factory, nullptr, std::make_shared<MemoryCredentialStore>());
        // What a sign-in starts.
        set(&layer, "/Application/Fetch", true);
        ASSERT_TRUE(processEventsUntil([&] { return !service().requests().empty(); }));
        ASSERT_TRUE(processEventsUntil([&] { return !get(&layer, "/Application/IsFetching").toBool(); }));
        EXPECT_EQ("1.09", get(&layer, "/Application/LatestAvailableVersion").toString());

        // The Skylet T5's own firmware check still finds the demo release.
        NrVariant releases;
        ASSERT_TRUE(KvWeb::sharedInstance()->getUpdates(5, 0x190100, "", releases));
        ASSERT_EQ(1u, releases.getCount());
        EXPECT_STREQ("2.06.0", releases[0]["version"].toString().getChars());
        ASSERT_TRUE(KvWeb::sharedInstance()->getUpdates(48, 0x190100, "", releases));
        EXPECT_EQ(0u, releases.getCount());
    }
    std::system(("rm -rf '" + out + "'").c_str());
}

} // namespace
