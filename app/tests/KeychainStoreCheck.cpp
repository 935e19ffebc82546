// The system credential store through the Secret Service: run by ctest once
// inside a private D-Bus session with an unlocked keyring, and once with no
// session bus at all.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>

#include "CredentialStore.h"
#include "support/QtTestApp.h"

namespace {

const char* kService = "Norvane Updater";

bool haveKeyring()
{
    const char* mode = std::getenv("NR_KEYRING_MODE");
    return mode && std::string(mode) == "keyring";
}

TEST(KeychainStoreTest, StoresReadsAndRemovesAPassword)
{
    if (!haveKeyring())
        GTEST_SKIP() << "runs inside the keyring session";
    KeychainCredentialStore store;
    ASSERT_TRUE(store.setPassword(kService, "anna", "s3cret"));
    EXPECT_EQ("s3cret", store.password(kService, "anna"));
    ASSERT_TRUE(store.setPassword(kService, "anna", "changed"));
    EXPECT_EQ("changed", store.password(kService, "anna"));
    EXPECT_EQ("", store.password(kService, "bob"));
    EXPECT_EQ("", store.password("Another Program", "anna"));
    EXPECT_TRUE(store.removePassword(kService, "anna"));
    EXPECT_EQ("", store.password(kService, "anna"));
}

TEST(KeychainStoreTest, NoSessionBusRemembersNothingAndAnswersAtOnce)
{
    if (haveKeyring())
        GTEST_SKIP() << "runs without a session bus";
    KeychainCredentialStore store(5000);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(store.setPassword(kService, "anna", "s3cret"));
    EXPECT_EQ("", store.password(kService, "anna"));
    // A missing store must not hold up start-up for the whole time-out.
    EXPECT_LT(timer.elapsed(), 4000);
}

} // namespace
