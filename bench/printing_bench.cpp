// Printer discovery speed.
//
//   BM_DecodeGetPrinters/100       decoding a CUPS-Get-Printers reply of 100 printers
//   BM_PrintersFromReply/100       the same plus building the 100 Printer records
//   BM_ListPrinters                CupsBackend::list_printers against the local cupsd
//   BM_LpstatLongP                 `lpstat -l -p` against the same cupsd, for comparison
//
// The last two need root and the CUPS rig: the program adds 100 recording queues
// (kb-000 .. kb-099) before they run and removes them afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kelvra/core/printing/cups/command.hpp"
#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/printing/cups/discovery.hpp"
#include "kelvra/core/printing/ipp/ipp.hpp"

namespace {

using namespace kelvra_core::printing;

// Encodes a 16-bit value as two bytes, high byte first, the network order IPP uses on the wire;
// 0x0102 becomes "\x01\x02".
std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Appends one IPP attribute: value tag, 2-byte name length, name, 2-byte value length, value. An
// empty name, as several callers pass, adds another value to the attribute just written. Lengths
// are cut to 16 bits, and every name and value here is far shorter than that.
void put(std::string& b, std::uint8_t tag, const std::string& name, const std::string& value) {
  b.push_back(static_cast<char>(tag));
  b += u16(static_cast<std::uint16_t>(name.size())) + name + u16(static_cast<std::uint16_t>(value.size())) + value;
}

// Writes a signed 32-bit value big-endian as two 16-bit halves. The unsigned cast keeps the
// two's-complement bits, so -1 becomes four 0xFF bytes.
std::string i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return u16(static_cast<std::uint16_t>(u >> 16)) + u16(static_cast<std::uint16_t>(u & 0xFFFF));
}

// A reply shaped like the spooler's: every requested attribute, 20 media names, 4 markers.
std::string get_printers_reply(int printers) {
  // The 9-byte header is version 1.1, status 0, request id 1, then the tag opening the
  // operation-attributes group. The explicit length is needed because the literal holds NUL bytes,
  // and without it the string would stop at the first one.
  std::string b("\x01\x01\x00\x00\x00\x00\x00\x01\x01", 9);
  put(b, 0x47, "attributes-charset", "utf-8");
  put(b, 0x48, "attributes-natural-language", "en");
  for (int i = 0; i < printers; ++i) {
    // Each printer opens its own printer-attributes group, so the decoder yields one group per
    // printer.
    b.push_back(0x04);
    put(b, 0x42, "printer-name", "Office_Printer_" + std::to_string(i));
    put(b, 0x41, "printer-make-and-model", "HP LaserJet Pro M404dn, driverless, cups-filters 1.28.17");
    put(b, 0x41, "printer-info", "Office printer " + std::to_string(i));
    // An enum value is carried as a 4-byte integer, hence i32.
    put(b, 0x23, "printer-state", i32(3));
    put(b, 0x44, "printer-state-reasons", "toner-low-warning");
    put(b, 0x44, "", "media-empty-error");
    // Booleans are a single byte of value.
    put(b, 0x22, "printer-is-accepting-jobs", std::string(1, '\x01'));
    put(b, 0x22, "color-supported", std::string(1, '\x00'));
    put(b, 0x44, "sides-supported", "one-sided");
    put(b, 0x44, "", "two-sided-long-edge");
    put(b, 0x44, "", "two-sided-short-edge");
    put(b, 0x23, "printer-type", i32(0x801c));
    // Only the first of the 20 media values carries the name. The other 19 have empty names, so
    // all 20 decode as one multi-valued attribute.
    for (int m = 0; m < 20; ++m) put(b, 0x44, m == 0 ? "media-supported" : "", "iso_a" + std::to_string(m) + "_210x297mm");
    // The test on the first character gives the name to "Black Toner" alone, the first item. The
    // same first-item trick appears in the three loops below.
    for (const char* n : {"Black Toner", "Drum", "Fuser", "Waste"}) put(b, 0x42, n[0] == 'B' ? "marker-names" : "", n);
    // Levels -1 and 101 fall outside 0..100, so the decoder and the record builder see such values
    // as well.
    for (int l : {40, -1, 80, 101}) put(b, 0x21, l == 40 ? "marker-levels" : "", i32(l));
    for (const char* c : {"#000000", "none", "none", "none"}) put(b, 0x42, c[0] == '#' ? "marker-colors" : "", c);
    // Testing two characters is needed here: "toner" and "waste-toner" share no prefix, but only
    // "toner" starts with "to".
    for (const char* t : {"toner", "opc", "fuser", "waste-toner"}) put(b, 0x44, t[0] == 't' && t[1] == 'o' ? "marker-types" : "", t);
    // A range value is eight bytes, the lower bound followed by the upper bound.
    put(b, 0x33, "copies-supported", i32(1) + i32(9999));
  }
  // The end-of-attributes tag closes the reply.
  b.push_back(0x03);
  return b;
}

void BM_DecodeGetPrinters(benchmark::State& state) {
  // The reply is built once, before the loop, so only parsing is timed.
  const std::string reply = get_printers_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ipp::ipp_parse_response(reply);
    benchmark::DoNotOptimize(r);
  }
  // Reporting the bytes processed lets the framework show a parse throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_DecodeGetPrinters)->Arg(100);

void BM_PrintersFromReply(benchmark::State& state) {
  const std::string reply = get_printers_reply(static_cast<int>(state.range(0)));
  // Names printer 7 of the generated ones, so the default name matches one record.
  const std::optional<std::string> default_name = "Office_Printer_7";
  for (auto _ : state) {
    auto r = ipp::ipp_parse_response(reply);
    std::vector<Printer> printers;
    for (const auto& g : r->printer_groups) printers.push_back(cups::printer_from_ipp(g, default_name));
    benchmark::DoNotOptimize(printers);
  }
}
BENCHMARK(BM_PrintersFromReply)->Arg(100);

// Set only by main, and only once the rig and all queues are in place. The rig-based benchmarks
// skip without it.
bool g_rig = false;

// Runs the rig script with the given arguments. It is true only when the command produced output
// and exited successfully.
bool rig(const std::vector<std::string>& args) {
  cups::Command cmd(std::string(KELVRA_SOURCE_DIR) + "/scripts/cups-rig/rig.sh");
  cmd.args(args);
  auto out = cmd.output();
  return out && out->status.success();
}

void BM_ListPrinters(benchmark::State& state) {
  if (!g_rig) {
    state.SkipWithError("needs root and the CUPS rig");
    return;
  }
  // A single backend serves every iteration, so each listing after the first reuses it.
  cups::CupsBackend backend;
  std::size_t count = 0;
  for (auto _ : state) {
    auto list = backend.list_printers();
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    // Only the last listing's size is kept for the counter.
    count = list->size();
  }
  state.counters["printers"] = static_cast<double>(count);
}
BENCHMARK(BM_ListPrinters)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the kept connection above: the same two requests over a new TCP
// connection to 127.0.0.1:631 for each listing (before, each request opened its own).
void BM_ListPrintersNewTcpConnection(benchmark::State& state) {
  if (!g_rig) {
    state.SkipWithError("needs root and the CUPS rig");
    return;
  }
  const ipp::IppEndpoint tcp;
  for (auto _ : state) {
    auto list = cups::ipp_query_printers(tcp);
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListPrintersNewTcpConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LpstatLongP(benchmark::State& state) {
  if (!g_rig) {
    state.SkipWithError("needs root and the CUPS rig");
    return;
  }
  for (auto _ : state) {
    auto out = cups::run_cups_command("lpstat", {"-l", "-p"});
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LpstatLongP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Setup happens only as root and after "start" succeeds. Every later step is gated on g_rig, so
  // the first failure stops queue creation.
  if (::geteuid() == 0 && rig({"start"})) {
    g_rig = rig({"reset", "kb-"});
    for (int i = 0; g_rig && i < 100; ++i) {
      char name[16];
      // %03d zero-pads the index, so i = 7 gives "kb-007".
      std::snprintf(name, sizeof name, "kb-%03d", i);
      g_rig = rig({"add-queue", name});
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  // Removes the kb- queues after the runs, but only when setup fully succeeded.
  if (g_rig) rig({"reset", "kb-"});
  benchmark::Shutdown();
  return 0;
}
