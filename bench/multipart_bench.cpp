// Throughput of the multipart parser in one process, without a pipe or the
// gateway around it: a 64 MiB body held in memory (fmemopen) is parsed into
// a temporary file, side by side with the floor, a plain fread/fwrite copy
// of the same bytes into a file in the same folder. Also the bare delimiter
// scan (a body whose delimiter never comes) and a large in-memory part.
//
// Temporary files go to $BENCH_TMP, else /dev/shm when it exists (memory
// speed, no disk), else /tmp.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "cgic/multipart.h"
#include "platform/files.h"

int cgiMain(void) { return 0; }

namespace {

const std::string kBoundary = "----WebKitFormBoundaryx7Q2mZ0pL4kR9sTa";
constexpr size_t kContent = 64 << 20;

// Random bytes with CR LF, dash runs and near-delimiters every few hundred
// bytes: the partial matches a real upload of binary data produces.
std::string Content(size_t n) {
  std::mt19937_64 rng(42);
  const std::string pieces[] = {"\r\n", "--", "\r\n--", "\r\n--" + kBoundary.substr(0, 20), "-"};
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    size_t run = 64 + rng() % 448;
    for (size_t i = 0; i < run; i += 8) {
      uint64_t v = rng();
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
    out += pieces[rng() % 5];
  }
  out.resize(n);
  return out;
}

const std::string& Body(bool withFileName) {
  static std::string bodies[2];
  std::string& b = bodies[withFileName];
  if (b.empty()) {
    b = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"" +
        (withFileName ? "; filename=\"big.bin\"" : "") + "\r\n\r\n" + Content(kContent) +
        "\r\n--" + kBoundary + "--\r\n";
  }
  return b;
}

std::string TempDir() {
  if (const char* d = getenv("BENCH_TMP")) return std::string(d) + "/";
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm/";
  return "/tmp/";
}

void FreeEntries() {
  while (cgiFormEntry* e = cgiFormEntryFirst) {
    cgiFormEntryFirst = e->next;
    if (e->tfileName[0]) unlink(e->tfileName);
    cgiFreeEntry(e);
  }
}

void Parse(benchmark::State& state, const std::string& body, const std::string& boundary) {
  static std::string dir = TempDir();
  cgicTempDir = dir.data();
  std::string b = boundary;
  for (auto _ : state) {
    cgiIn = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
    cgiMultipartBoundary = b.data();
    cgiContentLength = static_cast<int>(body.size());
    cgiFormEntryFirst = nullptr;
    if (cgiParsePostMultipartInput() != cgiParseSuccess) state.SkipWithError("parse failed");
    FreeEntries();
    fclose(cgiIn);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseFilePart(benchmark::State& state) { Parse(state, Body(true), kBoundary); }

void BM_ParseMemoryPart(benchmark::State& state) { Parse(state, Body(false), kBoundary); }

// The whole body is preamble: the scan runs to the end and finds nothing.
void BM_ScanOnly(benchmark::State& state) { Parse(state, Body(true), "never-" + kBoundary); }

// The floor: the same bytes copied from the same kind of stream into a file.
void BM_CopyFloor(benchmark::State& state) {
  const std::string& body = Body(true);
  const std::string stem = TempDir() + "bench-copy";
  std::string buf(128 * 1024, '\0');
  for (auto _ : state) {
    // Made as the parser makes an upload file.
    int fd = -1;
    std::string p;
    if (FileCreateTemp(stem, 0644, &fd, &p) != 0) {
      state.SkipWithError("cannot make a temporary file");
      break;
    }
    FILE* out = fdopen(fd, "w+b");
    FILE* in = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) fwrite(buf.data(), 1, n, out);
    fclose(in);
    fclose(out);
    unlink(p.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ParseFilePart)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ParseMemoryPart)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
