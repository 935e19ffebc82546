/*
 * Sends standard error into a temporary file and compares the bytes that _NrTrace and TraceBridge
 * leave there with the expected text. A StderrCapture has to exist before the first trace call,
 * and text() ends the redirection before it reads the file back. The tests cover formatting, the
 * length limit and writes from several threads at once.
 */
#include "NrTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends file descriptor 2 into a temporary file while alive.
class StderrCapture {
public:
    StderrCapture()
    {
        // Text still buffered in stderr has to go out to the old target first, or it would land in
        // the temporary file.
        fflush(stderr);
        fFile = tmpfile();
        fSaved = dup(STDERR_FILENO);
        if (fFile != nullptr && fSaved >= 0)
            dup2(fileno(fFile), STDERR_FILENO);
    }

    ~StderrCapture() { restore(); }

    std::string text()
    {
        restore();
        std::string result;
        if (fFile == nullptr)
            return result;
        // The duplicated descriptor shares its file offset with fFile, so after the traces the
        // position is at the end and reading has to start over.
        rewind(fFile);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, fFile)) > 0)
            result.append(chunk, n);
        return result;
    }

private:
    // Setting fSaved to -1 makes a second call do nothing, which matters because the destructor
    // runs restore() again after text().
    void restore()
    {
        if (fSaved < 0)
            return;
        fflush(stderr);
        dup2(fSaved, STDERR_FILENO);
        close(fSaved);
        fSaved = -1;
    }

    FILE* fFile = nullptr;
    int fSaved = -1;
};

TEST(NrTraceTest, FormatsAndAddsNoNewline)
{
    StderrCapture capture;
    _NrTrace("NrDevice::open() open-- response %d, id 0x%08x, %s\n", -9108, 0x2000u, "Calvex");
    _NrTrace("progress %0.2f", 0.5);
    _NrTrace(" runs on\n");
    // TraceBridge takes no format: percent signs come out unchanged, and a null pointer adds
    // nothing.
    TraceBridge("100%");
    TraceBridge(" %s%n%d\n");
    TraceBridge(nullptr);
    EXPECT_EQ("NrDevice::open() open-- response -9108, id 0x00002000, Calvex\n"
              "progress 0.50 runs on\n"
              "100% %s%n%d\n",
        capture.text());
}

TEST(NrTraceTest, CutsLongTextsTo16383Bytes)
{
    const std::string exact(16383, 'x');
    // The tail uses another letter, so a cut in the wrong place would show a 'z' or too few 'y'.
    const std::string longer = std::string(16383, 'y') + std::string(20000 - 16383, 'z');
    StderrCapture capture;
    _NrTrace("%s", exact.c_str());
    _NrTrace("%s", longer.c_str());
    TraceBridge(longer.c_str());
    EXPECT_EQ(exact + std::string(16383, 'y') + std::string(16383, 'y'), capture.text());
}

TEST(NrTraceTest, LinesOfConcurrentThreadsNeverMix)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long lines, so that a split write would show.
            const std::string body(3000 + 1500 * t, static_cast<char>('a' + t));
            // The longest line, from thread 7, has 1 + 13500 + 1 bytes and so stays below the
            // 16383 byte cut.
            for (int i = 0; i < kLines; ++i)
                _NrTrace("%c%s\n", 'A' + t, body.c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();

    // The threads are joined before this, as text() puts the real standard error back.
    std::istringstream lines(capture.text());
    std::map<char, int> counts;
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        const int t = line[0] - 'A';
        ASSERT_TRUE(t >= 0 && t < kThreads) << "line starts with " << line[0];
        ASSERT_EQ(std::string(3000 + 1500 * t, static_cast<char>('a' + t)), line.substr(1));
        ++counts[line[0]];
    }
    ASSERT_EQ(static_cast<size_t>(kThreads), counts.size());
    for (const auto& entry : counts)
        EXPECT_EQ(kLines, entry.second) << entry.first;
}

} // namespace
