// URL-encoded form data into the request document, in one process: the
// splitter and decoder, the document build and its XML serialisation, for
// 1,000, 10,000 and 100,000 fields of about 100 bytes each (10,000 fields
// make a 1 MB body). The time per field should stay flat as the count grows.
// bench/urlencoded.sh runs it next to a Python peer doing the same job.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cgic/globals.h"
#include "cgic/intake.h"
#include "cgic/urlencoded.h"
#include "cgitrelm/document.h"
#include "platform/plist.h"

namespace {

// n fields "f<i>=<value>" of 100 bytes each with the "&", a few escapes in
// every value, and one name in ten repeated (so arrays are built too).
std::string Body(int n) {
  std::string body;
  body.reserve(static_cast<size_t>(n) * 100);
  for (int i = 0; i < n; ++i) {
    std::string field = (i % 10 == 9 ? "f" + std::to_string(i - 1) : "f" + std::to_string(i)) +
                        "=caf%C3%A9+au+lait%0D%0A";
    field.append(99 - field.size(), 'v');
    if (i) body.push_back('&');
    body += field;
  }
  return body;
}

void BM_UrlEncodedToDocument(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string body = Body(n);
  cgiSetupConstants();
  size_t xmlBytes = 0;
  for (auto _ : state) {
    cgiParseFormInput(body.data(), static_cast<int>(body.size()));
    std::vector<std::string> temps;
    PlistRef doc = cgiFormToDict(cgiFormEntryFirst, &temps);
    std::string xml;
    SerializeRequestDocument(doc, &xml);
    xmlBytes = xml.size();
    benchmark::DoNotOptimize(xml.data());
    PlistFree(doc);
    cgiFreeResources();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["fields"] = n;
  state.counters["ns_per_field"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
  state.counters["xml_bytes"] = static_cast<double>(xmlBytes);
}
BENCHMARK(BM_UrlEncodedToDocument)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
