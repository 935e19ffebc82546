// The firmware download through the client against plain libcurl into
// memory, both from the local HTTPS service in the same run.

#include "KvWeb.h"
#include "NrTestWebService.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 64 x 1048576 = 67108864 bytes. The benchmarks compare each download with this size, so a short
// body counts as a failure and not as a fast run.
constexpr size_t kImageSize = 64u << 20;

// Prepares what the benchmarks share: an image file, the service that hands it out and the client.
// up stays false whenever a step fails, and the benchmarks must check it before they use the rest.
struct Setup {
    NrTestWebService service;
    std::string dir;
    bool up = false;

    Setup()
    {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/nrwebbench.XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir = pattern;
        const std::string file = dir + "/image.bin";
        std::vector<unsigned char> image(kImageSize);
        // Fills the image with varying bytes; for i = 1 the product shifted by 13 is 324027, and
        // the cast keeps its low byte, 187.
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f)
            return;
        const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
        std::fclose(f);
        if (!written || !service.start())
            return;
        NrTestWebService::Reply reply;
        // Only the file's path goes to the service. As a body, the 64 MiB would first have to pass
        // through the command pipe as base64.
        reply.file = file;
        up = service.setReply("GET", "/getrelease", reply);
        KvWeb::initialize("Norvane Updater", "1.09", "0123456789abcdef0123456789abcdef", service.host().c_str(), "",
                          0, service.caFile().c_str());
    }
    ~Setup()
    {
        // The client is shut down while its service still runs; the files go last, after the
        // service that reads them has ended.
        KvWeb::terminate();
        service.stop();
        // Selects the remove_all overload that reports errors through this variable, so a failed
        // removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Setup& setup()
{
    // Built by the first benchmark that asks, then shared, so the image is written and the service
    // started once; the destructor cleans up at program exit.
    static Setup instance;
    return instance;
}

void BM_ClientDownload(benchmark::State& state)
{
    if (!setup().up) {
        state.SkipWithError("the local web service did not start");
        return;
    }
    const KvWeb::Ref web = KvWeb::sharedInstance();
    for (auto _ : state) {
        // A fresh buffer in each round, so the cost of allocating and growing it is part of the
        // measurement.
        NrBuffer image;
        if (!web->getFWUpdateImageForRelease(1, image) || image.size() != kImageSize) {
            state.SkipWithError("download failed");
            return;
        }
        benchmark::DoNotOptimize(image.data());
        // 1 when the body landed in one allocation of its own size.
        state.counters["capacity_per_size"] = static_cast<double>(image.capacity()) / static_cast<double>(image.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageSize));
}

// libcurl calls this for each piece of the body. It must return the full number of bytes, since
// any other number makes libcurl abort the transfer. The vector gets no size beforehand, so its
// regrowth is measured too.
size_t appendToVector(char* data, size_t size, size_t count, void* context)
{
    auto& body = *static_cast<std::vector<char>*>(context);
    body.insert(body.end(), data, data + size * count);
    return size * count;
}

// A malloc block and its used length. Nothing frees it automatically: the benchmark that declares
// it calls free. The null start lets the first realloc act as malloc.
struct Memory {
    char* data = nullptr;
    size_t size = 0;
};

// As libcurl's own example of a download into memory: realloc per piece.
size_t appendRealloc(char* data, size_t size, size_t count, void* context)
{
    auto& memory = *static_cast<Memory*>(context);
    const size_t n = size * count;
    // Kept in a separate pointer because a failed realloc returns null but leaves the old block
    // allocated; memory.data still refers to it and the benchmark can free it. Returning 0 then
    // ends the transfer with an error.
    char* grown = static_cast<char*>(std::realloc(memory.data, memory.size + n));
    if (!grown)
        return 0;
    memory.data = grown;
    std::memcpy(memory.data + memory.size, data, n);
    memory.size += n;
    return n;
}

// body reaches the callback as a void pointer, so write must cast it back to exactly this Body
// type; the compiler cannot check the pairing. True means that the transfer completed, which an
// HTTP error page does as well, so callers also compare the size.
template <typename Body>
bool plainDownload(Body& body, curl_write_callback write)
{
    const std::string url = "https://" + setup().service.host() + "/getrelease?rid=1";
    const std::string ca = setup().service.caFile();
    // A new handle for each download, so no connection is reused and each round includes
    // connecting and the TLS handshake.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}

// Baseline: libcurl's example form, realloc for every piece.
void BM_PlainCurlRealloc(benchmark::State& state)
{
    if (!setup().up) {
        state.SkipWithError("the local web service did not start");
        return;
    }
    for (auto _ : state) {
        Memory memory;
        const bool ok = plainDownload(memory, appendRealloc) && memory.size == kImageSize;
        benchmark::DoNotOptimize(memory.data);
        // Freed before ok is looked at, so a failed round does not leak its partial block.
        std::free(memory.data);
        if (!ok) {
            state.SkipWithError("plain download failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageSize));
}

// Baseline: the body appended to a vector.
void BM_PlainCurlVector(benchmark::State& state)
{
    if (!setup().up) {
        state.SkipWithError("the local web service did not start");
        return;
    }
    for (auto _ : state) {
        std::vector<char> body;
        if (!plainDownload(body, appendToVector) || body.size() != kImageSize) {
            state.SkipWithError("plain download failed");
            return;
        }
        benchmark::DoNotOptimize(body.data());
    }
    // Bytes of all rounds together: 8 iterations of 64 MiB are 536870912 bytes, from which the
    // library derives the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kImageSize));
}

// Each registration makes 8 x 3 = 24 downloads, 1536 MiB. Real time is used because much of the
// work happens in the service's process and in waiting, which this process's CPU time would miss.
// The realloc baseline and the client are registered twice, so an effect of the position in the
// run shows as a difference between the two entries.
BENCHMARK(BM_PlainCurlRealloc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCurlVector)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCurlRealloc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace
