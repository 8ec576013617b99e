// yaml-json on a 16 MiB Clash subscription, against a bare libyaml event
// scan of the same file (the floor) and python3-yaml's C loader plus
// json.dumps (what a user would reach for).
//
//   yaml_json_bench [ROUNDS]
//   yaml_json_bench --write PATH    (only writes the subscription, for profiling)
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "bench/bench_timing.h"
#include "support/temp_dir.h"

namespace {

using qorvane::bench::Clock;
using qorvane::bench::median;

// The helper runs as a separate process, so its time includes process start and exit.
const std::string kHelper = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper";
const char kPython[] = "/usr/bin/python3";
// Loads with the C safe loader and writes compact JSON with non-ASCII characters left as they are,
// so its output can be parsed and compared with the helper's.
const char kPythonScript[] =
    "import sys, json, yaml\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    d = yaml.load(f, Loader=yaml.CSafeLoader)\n"
    "sys.stdout.write(json.dumps(d, ensure_ascii=False, separators=(',', ':')))\n";

// A 64-bit xorshift generator with a fixed starting state, so every run builds the same
// subscription text.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Returns a value in [0, n); n must not be zero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Values stay clear of the places where YAML 1.1 readers disagree (octal,
// sexagesimal, 0o), so both converters must give the same JSON.
std::string make_subscription(size_t target_bytes, size_t& node_count) {
  // Each entry holds a display label for names and a short prefix for host names.
  const char* regions[][2] = {
      {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 \xE9\xA6\x99\xE6\xB8\xAF", "hk"},
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 \xE6\x97\xA5\xE6\x9C\xAC", "jp"},
      {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 \xE7\xBE\x8E\xE5\x9B\xBD", "us"},
      {"\xF0\x9F\x87\xB8\xF0\x9F\x87\xAC \xE6\x96\xB0\xE5\x8A\xA0\xE5\x9D\xA1", "sg"}};
  Random rng;
  std::string out = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  std::vector<std::string> names;
  char buf[512];
  // Nodes take up about 80% of the target. For a target of 16,777,216 bytes, the loop stops once
  // the text passes 13,421,772 bytes, and groups and rules fill the rest.
  while (out.size() < target_bytes * 8 / 10) {
    size_t i = names.size();
    const auto& region = regions[rng.below(4)];
    // The name is the region label, the five-digit index and one of two tags, the first chosen
    // about one time in three; the index keeps every name unique.
    std::snprintf(buf, sizeof buf, "%s %05zu | %s", region[0], i,
                  rng.below(3) == 0 ? "IPLC x1.5" : "BGP");
    std::string name = buf;
    std::snprintf(buf, sizeof buf, "%s%05zu.edge-%zu.example-cdn.net", region[1], i, rng.below(40));
    std::string host = buf;
    // A UUID-shaped string from random bits, with the version and variant digits fixed to 4 and 8.
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                  static_cast<unsigned long long>(rng.next() & 0xFFFFFFFF),
                  static_cast<unsigned long long>(rng.next() & 0xFFFF),
                  static_cast<unsigned long long>(rng.next() & 0xFFF),
                  static_cast<unsigned long long>(rng.next() & 0xFFF),
                  static_cast<unsigned long long>(rng.next() & 0xFFFFFFFFFFFF));
    std::string uuid = buf;
    // Ports fall in 10,000 to 59,999.
    unsigned port = 10000 + static_cast<unsigned>(rng.below(50000));
    // The node kind goes by i % 5, so the text mixes block mappings, a flow mapping, single- and
    // double-quoted names, nested maps, flow sequences and a float value.
    switch (i % 5) {
      case 0:
        out += "  - name: \"" + name + "\"\n    type: vmess\n    server: " + host +
               "\n    port: " + std::to_string(port) + "\n    uuid: " + uuid +
               "\n    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n    "
               "skip-cert-verify: false\n"
               "    servername: " +
               host +
               "\n    network: ws\n    ws-opts:\n      path: /ray?ed=2048\n"
               "      headers:\n        Host: " +
               host + "\n";
        break;
      case 1:
        out += "  - {name: \"" + name + "\", type: ss, server: " + host +
               ", port: " + std::to_string(port) +
               ", cipher: chacha20-ietf-poly1305, password: \"" + uuid.substr(0, 24) +
               "\", udp: true, plugin: obfs, plugin-opts: {mode: tls, host: " + host + "}}\n";
        break;
      case 2:
        out += "  - name: '" + name + "'\n    type: trojan\n    server: " + host +
               "\n    port: 443\n"
               "    password: " +
               uuid + "\n    sni: " + host +
               "\n    alpn: [h2, http/1.1]\n"
               "    skip-cert-verify: false\n    network: grpc\n    grpc-opts:\n      "
               "grpc-service-name: " +
               "svc" + std::to_string(i) + "\n";
        break;
      case 3:
        out += "  - name: \"" + name + "\"\n    type: vless\n    server: " + host +
               "\n    port: 443\n"
               "    uuid: " +
               uuid +
               "\n    network: tcp\n    tls: true\n    udp: true\n"
               "    flow: xtls-rprx-vision\n    servername: www.example.org\n    "
               "client-fingerprint: chrome\n"
               "    reality-opts:\n      public-key: " +
               uuid + uuid.substr(0, 7) + "\n      short-id: \"" + uuid.substr(0, 8) + "\"\n";
        break;
      default:
        out += "  - name: \"" + name + "\"\n    type: hysteria2\n    server: " + host +
               "\n    port: " + std::to_string(port) + "\n    password: \"" + uuid +
               "\"\n    up: 50\n    down: 200.5\n"
               "    sni: " +
               host +
               "\n    skip-cert-verify: true\n    obfs: salamander\n"
               "    obfs-password: \"" +
               uuid.substr(9, 14) + "\"\n";
        break;
    }
    names.push_back(std::move(name));
  }
  node_count = names.size();
  // The PROXY group repeats every node name, so the names appear twice in the file.
  out += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (const auto& n : names) out += "      - \"" + n + "\"\n";
  out +=
      "  - name: AUTO\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    "
      "interval: 300\n"
      "    proxies: [";
  // AUTO lists every seventh name in one flow sequence: indexes 0, 7, 14 and so on.
  for (size_t i = 0; i < names.size(); i += 7) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  out += "]\nrules:\n";
  // Rules are added until the text is within 64 bytes of the target, leaving room for the closing
  // MATCH line. The last rule added can carry the text a little past that point.
  for (size_t i = 0; out.size() < target_bytes - 64; ++i)
    out += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com,PROXY\n";
  out += "  - MATCH,DIRECT\n";
  return out;
}

// Runs a program with input (when not empty) on its standard input and its
// whole output written to out_path; seconds from start to the end of output.
double run_timed(const std::vector<std::string>& command, const std::string& input,
                 const std::string& out_path) {
  qorvane::ProcessOptions options;
  // Only non-empty input is fed as bytes. The Python run gets an empty string and reads the file
  // named on its command line instead.
  if (!input.empty()) {
    options.input = qorvane::ChildInput::bytes;
    options.input_bytes = input;
  }
  options.output_grace = std::nullopt;
  // The span covers starting the child, feeding it and collecting all of its output until it ends.
  // Writing the output file afterwards is not timed.
  auto start = Clock::now();
  qorvane::ProcessResult r = qorvane::run_process(
      command[0], std::vector<std::string>(command.begin() + 1, command.end()), options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Any failure ends the whole benchmark with status 1, because a partial output would make both
  // the timing and the comparison meaningless.
  if (!r.started || !r.exited || r.code != 0 || !r.output_complete) {
    std::fprintf(stderr, "%s failed (started %d, exit code %d, signal %d)\n", command[0].c_str(),
                 r.started, r.code, r.signal);
    std::exit(1);
  }
  // The output is kept on disk for the agreement check after the rounds; each round overwrites the
  // last.
  qorvane::testing::write_file(out_path, r.output);
  return seconds;
}

// Reads the file and walks every libyaml event, building nothing.
double bare_scan(const std::string& path, size_t& events) {
  // The timing includes reading the file, just as the other two converters must read their input.
  auto start = Clock::now();
  std::string text = qorvane::testing::read_file(path).value_or("");
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_event_t event;
  events = 0;
  for (;;) {
    if (!yaml_parser_parse(&parser, &event)) {
      std::fprintf(stderr, "libyaml: %s\n", parser.problem);
      std::exit(1);
    }
    ++events;
    // The end test is taken before yaml_event_delete, which releases the event, so the type is
    // read while the event is still whole.
    bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // This mode only writes the subscription for outside profiling and times nothing.
  if (argc == 3 && std::string(argv[1]) == "--write") {
    size_t nodes = 0;
    qorvane::testing::write_file(argv[2], make_subscription(16u << 20, nodes));
    return 0;
  }
  // A non-numeric or zero argument gives atoi 0, which is raised to one round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  qorvane::testing::TempDir dir("qorvane-bench");
  std::string input = dir.file("subscription.yaml");
  size_t nodes = 0;
  std::string text = make_subscription(16u << 20, nodes);
  qorvane::testing::write_file(input, text);
  std::printf("input: %zu bytes, %zu nodes\n", text.size(), nodes);

  std::vector<double> helper, scan, python;
  size_t events = 0;
  // Each round runs all three measurements in turn, so slow changes in machine load touch each of
  // them alike.
  for (int r = 0; r < rounds; ++r) {
    helper.push_back(run_timed({kHelper, "yaml-json"}, text, dir.file("helper.json")));
    // events is overwritten each round; the printed count is from the last scan.
    scan.push_back(bare_scan(input, events));
    python.push_back(
        run_timed({kPython, "-c", kPythonScript, input}, "", dir.file("python.json")));
  }

  // Both converters must agree on the value.
  auto ours = qorvane::parse_json(dir.read("helper.json").value_or(""));
  // Only the last round's output files are compared. A missing or unparsable file counts as
  // disagreement.
  auto theirs = qorvane::parse_json(dir.read("python.json").value_or(""));
  bool agree = ours.ok() && theirs.ok() && *ours == *theirs;

  double h = median(helper), s = median(scan), p = median(python);
  std::printf("libyaml events: %zu\n", events);
  std::printf("median of %d rounds:\n", rounds);
  std::printf("  yaml-json (helper process)     %8.1f ms\n", h * 1000);
  std::printf("  bare libyaml event scan        %8.1f ms\n", s * 1000);
  std::printf("  python3-yaml CSafeLoader+json  %8.1f ms\n", p * 1000);
  // Both ratios use medians. The 1.50x goal is only printed and does not change the exit status.
  std::printf("yaml-json / bare scan: %.2fx (goal at most 1.50x)\n", h / s);
  std::printf("yaml-json / python:    %.2fx\n", h / p);
  std::printf("outputs agree: %s\n", agree ? "yes" : "NO");

  // The exit status reflects only whether the two outputs agree.
  return agree ? 0 : 1;
}
