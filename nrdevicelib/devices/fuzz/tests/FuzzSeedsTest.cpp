// The fuzz targets' committed seeds reach what they were written for: a seed
// named "refused-..." is turned down by the reader, every other one is taken
// whole by its main path. A seed that stops doing so (a reader or a target's
// framing changed) no longer leads the fuzzer where it should.
#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NrFuzzCalvexStatus.h"
#include "NrFuzzMidiStatusReply.h"
#include "NrFuzzQuarionReplies.h"
#include "NrFuzzScenario.h"
#include "NrHidReportDescriptor.h"

namespace {

typedef bool (*Reader)(const uint8_t* data, size_t size);

bool readHidDescriptor(const uint8_t* data, size_t size)
{
    NrHidReportSizes sizes;
    return NrParseHidReportDescriptor(data, size, sizes);
}

void expectSeedsReachTheirPath(const std::string& folder, Reader reader)
{
    SCOPED_TRACE(folder);
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(dir);
    unsigned taken = 0, refused = 0;
    for (const std::string& name : names) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool expectRefused = name.rfind("refused-", 0) == 0;
        const bool accepted = reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(accepted, !expectRefused) << name;
        ++(expectRefused ? refused : taken);
    }
    // Both paths are seeded.
    EXPECT_GT(taken, 0u);
    EXPECT_GT(refused, 0u);
}

const std::string kDevices = NR_TEST_SOURCE_DIR "/../corpus/";
const std::string kLibrary = NR_TEST_SOURCE_DIR "/../../../";

} // namespace

TEST(FuzzSeedsTest, EachSeedReachesThePathItsNameSays)
{
    const struct {
        std::string folder;
        Reader reader;
    } targets[] = {
        {kDevices + "midi_status_reply", NrFuzzMidiStatusReply},
        {kDevices + "quarion_replies", NrFuzzQuarionReplies},
        {kDevices + "calvex_status", NrFuzzCalvexStatus},
        {kLibrary + "ports/fuzz/corpus/hid_report_descriptor", readHidDescriptor},
        {kLibrary + "sim/fuzz/corpus/scenario", NrFuzzScenario},
    };
    for (const auto& t : targets)
        expectSeedsReachTheirPath(t.folder, t.reader);
}
