// parse_subscription on generated 16 MiB bodies of each kind, with the heap
// laid out as qorvane-helper lays it out; prints MB/s of wall and of
// processor time (the latter holds on a loaded machine). Goal: every kind
// parsed in under one second on one core.
//
//   subscription_bench         every kind
//   subscription_bench KIND    only the kinds whose name begins with KIND ("Plain")
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "helper/memory.h"
#include "model/subscription_body.h"
#include "support/base64.h"

namespace {

using qorvane::kSubscriptionByteLimit;
using qorvane::testing::encode_base64;

// Yields one share link, cycling through four schemes by i % 4. The index goes into the user, host
// and name, so every link differs. Case 1 base64-encodes a JSON object, and the last case encodes
// only the method and password part.
std::string link(size_t i) {
  std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      return "vless://7c1d2e3f-1111-4222-8333-9444" + n + "@hk" + n +
             ".example.net:443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk=Q29uc3RhbnRQdWJsaWNL"
             "ZXk&sid=0123abcd&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%AD%F0%9F%87%B0%20%E9%A6%99%E6%B8%AF%20" + n;
    case 1: {
      std::string json = R"({"v":"2","ps":"🇯🇵 日本 )" + n + R"(","add":"jp)" + n +
                         R"(.example.net","port":"443","id":"0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f","aid":"0","scy":"auto",)"
                         R"("net":"ws","type":"none","host":"cdn.example.net","path":"/ray","tls":"tls","sni":"jp.example.net"})";
      return "vmess://" + encode_base64(json);
    }
    case 2:
      return "trojan://secret" + n + "@us" + n +
             ".example.net:443?sni=us.example.net&type=ws&path=%2Ftrojan&host=cdn.example.net&alpn=h2,http/1.1"
             "#%F0%9F%87%BA%F0%9F%87%B8%20%E7%BE%8E%E5%9B%BD%20" + n;
    default:
      return "ss://" + encode_base64("aes-256-gcm:password" + n) + "@sg" + n +
             ".example.net:8388/?plugin=obfs-local%3Bobfs%3Dhttp#%F0%9F%87%B8%F0%9F%87%AC%20SG%20" + n;
  }
}

// Appends pieces made by make(i) while the body stays within limit.
template <class Make>
std::string fill(size_t limit, Make make) {
  std::string body;
  // Reserving the limit up front means appending never reallocates, since the body never grows
  // past it.
  body.reserve(limit);
  // Stops at the first piece that would overrun the limit, so the result is at most limit bytes
  // and never ends in a partial piece. make has to return non-empty text for the loop to end.
  for (size_t i = 0;; ++i) {
    std::string piece = make(i);
    if (body.size() + piece.size() > limit) break;
    body += piece;
  }
  return body;
}

std::string clash_yaml() {
  std::string head = "mixed-port: 7890\nmode: rule\nproxies:\n";
  // The header's length is taken off the limit, so the header plus the nodes stay within
  // kSubscriptionByteLimit.
  return head + fill(kSubscriptionByteLimit - head.size(), [](size_t i) {
           std::string n = std::to_string(i);
           return "  - name: \"🇭🇰 香港 " + n + "\"\n    type: vmess\n    server: hk" + n +
                  ".example.net\n    port: 443\n    uuid: 0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f\n    alterId: 0\n"
                  "    cipher: auto\n    udp: true\n    tls: true\n    servername: hk.example.net\n"
                  "    skip-cert-verify: false\n    network: ws\n    ws-opts:\n      path: /ray\n      headers:\n"
                  "        Host: cdn.example.net\n    client-fingerprint: chrome\n    alpn: [h2, http/1.1]\n";
         });
}

std::string plain_links() {
  return fill(kSubscriptionByteLimit, [](size_t i) { return link(i) + "\n"; });
}

std::string base64_block() {
  // Base64 turns every 3 bytes into 4, so filling three quarters of the limit keeps the encoded
  // block within it. For example, a limit of 1,000 gives 750 bytes of links and at most 1,000
  // encoded characters.
  return encode_base64(fill(kSubscriptionByteLimit / 4 * 3, [](size_t i) { return link(i) + "\n"; }));
}

std::string line_base64() {
  // Each link is encoded on its own, and the newline stays outside the encoding.
  return fill(kSubscriptionByteLimit, [](size_t i) { return encode_base64(link(i)) + "\n"; });
}

}  // namespace

int main(int argc, char** argv) {
  // The heap is set up before any body is generated, so generation and parsing both run on the
  // helper's heap layout.
  qorvane::use_huge_page_heap();
  const std::string only = argc > 1 ? argv[1] : "";
  struct Kind {
    const char* name;
    std::string (*make)();
  } kinds[] = {{"Clash YAML", clash_yaml},
               {"Plain links", plain_links},
               {"Base64 block", base64_block},
               {"Line-by-line base64", line_base64}};
  int status = 0;
  for (const auto& kind : kinds) {
    // rfind(only, 0) tests whether the name begins with only, so an empty filter matches every
    // kind. "B" selects only "Base64 block".
    if (std::string(kind.name).rfind(only, 0) != 0) continue;
    std::string body = kind.make();
    std::vector<double> seconds, cpu;
    size_t nodes = 0;
    std::string format;
    // The body is built once, outside the timing, and then parsed in three runs. nodes and format
    // keep the values from the last run.
    for (int run = 0; run < 3; ++run) {
      double cpu_start = qorvane::bench::cpu_seconds();
      auto start = std::chrono::steady_clock::now();
      auto parsed = qorvane::parse_subscription(body);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Processor time is taken from this process's own counters, so time lost to other load on
      // the machine does not inflate it.
      cpu.push_back(qorvane::bench::cpu_seconds() - cpu_start);
      if (!parsed) {
        std::printf("%-20s failed: %s\n", kind.name, parsed.error().c_str());
        status = 1;
        break;
      }
      nodes = parsed->nodes.size();
      format = parsed->format;
    }
    // A failed run breaks out with fewer than three times, so that kind prints only its failure
    // line.
    if (seconds.size() < 3) continue;
    double median = qorvane::bench::median(seconds);
    double median_cpu = qorvane::bench::median(cpu);
    // Throughput is in MB of 10^6 bytes, while the size is shown in MiB. The "over one second"
    // mark goes by the processor-time median, not the wall-clock one.
    std::printf("%-20s %6.2f MiB  %6zu nodes  %.3f s  %7.1f MB/s | cpu %.3f s  %7.1f MB/s  (%s)%s\n",
                kind.name, static_cast<double>(body.size()) / (1 << 20), nodes, median,
                body.size() / median / 1e6, median_cpu, body.size() / median_cpu / 1e6, format.c_str(),
                median_cpu < 1.0 ? "" : "  over one second");
  }
  return status;
}
