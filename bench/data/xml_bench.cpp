// Reading a 50 MB XML file: the library's reader (file mapped, parsed into its tree) beside
// libxml2's xmlReadMemory on the same bytes, in one run. The file is generated at start in the
// temporary folder and removed at the end; throughput is reported as bytes per second.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/qkxml.h"

namespace {

// iXML-like take records with attributes, texts, entities and comments, to about 50 MB.
struct Sample {
  // The text is complete before the file is attempted, so the two memory benchmarks have their
  // input even if no temporary file could be made; path and wpath then stay empty.
  Sample() {
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TAKES>\n";
    // 52,428,800 bytes. The size is tested before each record, so the text ends past this by less
    // than one record plus the closing tag.
    const size_t target = 50u << 20;
    for (int i = 0; text.size() < target; ++i) {
      std::string n = std::to_string(i);
      text += "  <BWFXML index=\"" + n + "\" kind=\"take\">\n"
              "    <PROJECT>Project &amp; scene " + n + "</PROJECT>\n"
              "    <SCENE>" + n + "A</SCENE><TAKE>" + std::to_string(i % 9 + 1) + "</TAKE>\n"
              "    <!-- recorded on set -->\n"
              "    <SPEED><MASTER_SPEED>25/1</MASTER_SPEED><TIMECODE_RATE>25/1</TIMECODE_RATE>"
              "<TIMECODE_FLAG>NDF</TIMECODE_FLAG></SPEED>\n"
              "    <TRACK_LIST><TRACK_COUNT>2</TRACK_COUNT>"
              "<TRACK index=\"1\"><CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>Boom</NAME></TRACK>"
              "<TRACK index=\"2\"><CHANNEL_INDEX>2</CHANNEL_INDEX><NAME>Lav &lt;wireless&gt;</NAME></TRACK>"
              "</TRACK_LIST>\n"
              "    <NOTE>Caf\xC3\xA9 take, line " + n + "</NOTE>\n"
              "  </BWFXML>\n";
    }
    text += "</TAKES>\n";
    char pattern[] = "/tmp/qkxml-bench-XXXXXX";
    // Replaces the X characters in pattern with the chosen name and creates the file; the
    // descriptor is closed because the stream reopens it by name.
    int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
      path = pattern;
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before a reader maps it.
      std::ofstream(path, std::ios::binary) << text;
      // Widening one char at a time is enough because the path is plain ASCII.
      for (char c : path) wpath += char16_t(c);
    }
  }
  ~Sample() {
    if (!path.empty()) std::remove(path.c_str());
  }
  std::string text;
  std::string path;
  std::u16string wpath;
};

Sample& TheSample() {
  // Built on the first call and kept until exit, so repeated runs of a benchmark neither generate
  // the text again nor time it.
  static Sample s;
  return s;
}

void BM_QkXmlReader_File(benchmark::State& state) {
  Sample& s = TheSample();
  for (auto _ : state) {
    // Made anew in each iteration, so its construction and destruction are timed too, as
    // xmlFreeDoc is in the libxml2 benchmark.
    CQkXML_Document doc;
    // The order matters: parsing needs an opened source, and the root is asked for only after a
    // successful parse.
    if (doc.OpenFile(s.wpath.c_str()) != S_OK || doc.ParseFile() != S_OK || !doc.GetRoot()) {
      state.SkipWithError("the reader failed");
      break;
    }
    benchmark::DoNotOptimize(doc.GetRoot());
    doc.CloseFile();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.text.size()));
}

void BM_QkXmlReader_Memory(benchmark::State& state) {
  Sample& s = TheSample();
  for (auto _ : state) {
    CQkXML_Document doc;
    if (doc.OpenMemory(s.text.data(), LONGLONG(s.text.size())) != S_OK || doc.ParseFile() != S_OK) {
      state.SkipWithError("the reader failed");
      break;
    }
    benchmark::DoNotOptimize(doc.GetRoot());
    doc.CloseMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.text.size()));
}

void BM_Libxml2_ReadMemory(benchmark::State& state) {
  Sample& s = TheSample();
  for (auto _ : state) {
    // The size parameter is an int, which about 52 million bytes fit. XML_PARSE_HUGE lifts the
    // parser's built-in size limits, and XML_PARSE_NONET forbids network access.
    xmlDocPtr doc = xmlReadMemory(s.text.data(), int(s.text.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) {
      state.SkipWithError("libxml2 failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.text.size()));
}

BENCHMARK(BM_QkXmlReader_File)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_QkXmlReader_Memory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Libxml2_ReadMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
